// Tuning through an external program: what it is given, what its ends make of the tune, its
// output in the log, the time-out that kills its whole process group, and channels that run
// nothing. Each behaviour in both forms: the asynchronous one the daemon serves with (the
// program's end noticed by the loop) and the blocking one of the command line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "tuner/tuner.h"
#include "tuner/tuner_fixture.h"

extern char** environ;

namespace {

using testing_support::BoxLog;
using testing_support::readFile;
using tuner_testing::Boxes;

// A box "Box" that logs what it is sent, and the tuner set to run a program for it.
struct Changer {
  Changer() : log(b.dir.file("box.log")), box(b.add(log, "Box")) {
    b.settings.channelChangeMethod = "external";
  }
  // Writes an executable shell script `name` with `body` into the temp dir; its path.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = b.dir.file(name);
    testing_support::writeFile(path, "#!/bin/sh\n" + body);
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }
  // Tunes `channel` in the asynchronous form and serves the loop (real time; the virtual clock
  // stands) until it is told; the failure's text, "" for success, "<not told>" if never told.
  std::string tuneAsync(const std::string& channel) {
    const std::optional<std::string> told = startAsync(channel);
    if (told) return *told;
    b.loop.runFor(std::chrono::seconds(20), [&] { return result.has_value(); });
    return result.value_or("<not told>");
  }
  // Starts the asynchronous tune; what it was told inside the call, if anything.
  std::optional<std::string> startAsync(const std::string& channel) {
    result.reset();
    if (!box.isOpen()) {
      EXPECT_TRUE(b.tuner.open(box).ok());
    }
    b.tuner.sendChannel(box, channel, [this](std::exception_ptr failure) {
      result = Boxes::failure([&] {
        if (failure) std::rethrow_exception(failure);
      });
    });
    return result;
  }
  std::string tuneBlocking(const std::string& channel) {
    if (!box.isOpen()) {
      EXPECT_TRUE(b.tuner.open(box).ok());
    }
    return Boxes::failure([&] { b.tuner.sendChannel(box, channel); });
  }
  std::string tune(bool async, const std::string& channel) {
    return async ? tuneAsync(channel) : tuneBlocking(channel);
  }

  Boxes b;
  BoxLog log;
  avs::Device& box;
  std::optional<std::string> result;
};

// Whether process `pid` has ended (gone, or a zombie no one has reaped yet); waits up to 5 s.
bool ended(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    const size_t name = line.rfind(')');
    if (name != std::string::npos && name + 2 < line.size() &&
        (line[name + 2] == 'Z' || line[name + 2] == 'X'))
      return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Waits up to 10 s for `path` to hold a line; its first line as a number, or 0.
pid_t pidIn(const std::string& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (readFile(path).find('\n') == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return static_cast<pid_t>(std::stol(readFile(path)));
}

class BothForms : public testing::TestWithParam<bool> {};

std::string formName(const testing::TestParamInfo<bool>& info) {
  return info.param ? "Async" : "Blocking";
}

// The program gets its own arguments and the channel last; exit status 0 is a tuned channel and
// nothing goes to the box's panel.
TEST_P(BothForms, TheProgramGetsItsArgumentsAndTheChannelLast) {
  Changer c;
  const std::string args = c.b.dir.file("args");
  const std::string program =
      c.script("tune-box", "for a in \"$@\"; do echo \"$a\" >> " + args + "; done\n");
  c.b.settings.channelChangeCommand = " " + program + "  --port\t/dev/ttyUSB0 ";
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.tune(GetParam(), "0704"), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(readFile(args), "--port\n/dev/ttyUSB0\n0704\n");
  c.box.close();
  EXPECT_EQ(c.log.fresh(), "open\nclose\n") << "nothing but the program tunes";
}

// A SIGCHLD the process ignores (as a parent may leave it) would lose the program's exit status
// to the kernel: the program's success is still seen as one, and its failure as one.
TEST_P(BothForms, AnIgnoredSigchldDoesNotLoseTheExitStatus) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &before), 0);
  ::signal(SIGCHLD, SIG_IGN);
  Changer c;
  c.b.settings.channelChangeCommand = c.script("ok", "exit 0\n");
  EXPECT_EQ(c.tune(GetParam(), "5"), "");
  ::signal(SIGCHLD, SIG_IGN);
  c.b.settings.channelChangeCommand = c.script("fails", "exit 2\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.tune(GetParam(), "5"), "Failed to tune Box to channel 5");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Channel changer for Box failed on channel 5: exit status 2\n");
  ::sigaction(SIGCHLD, &before, nullptr);
}

// Any end but exit status 0 fails the tune with the panel's words; the reason is logged.
TEST_P(BothForms, EveryOtherEndFailsTheTuneWithItsReasonLogged) {
  struct Case {
    const char* body;  // of the script; null: a program that does not exist
    const char* reason;
  } cases[] = {
      {"exit 1\n", "exit status 1"},
      {"exit 255\n", "exit status 255"},
      {"kill -TERM $$\n", "killed by signal 15"},
      {nullptr, "could not start: No such file or directory"},
  };
  for (const Case& k : cases) {
    Changer c;
    c.b.settings.channelChangeCommand =
        k.body ? c.script("tune-box", k.body) : c.b.dir.file("no-such-program");
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.tune(GetParam(), "5"), "Failed to tune Box to channel 5") << k.reason;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("Channel changer for Box failed on channel 5: ") + k.reason + "\n");
  }
}

// A program that overstays its time-out is killed with everything it started, and reaped.
TEST_P(BothForms, AHangingProgramIsKilledWithItsWholeProcessGroup) {
  Changer c;
  const std::string pids = c.b.dir.file("pids");
  c.b.settings.channelChangeCommand = c.script(
      "tune-box", "sleep 60 &\necho $! > " + pids + ".child\necho $$ > " + pids + "\nsleep 60\n");
  c.b.settings.channelChangeTimeoutMs = GetParam() ? 10000 : 300;
  testing::internal::CaptureStderr();
  std::string failure;
  if (GetParam()) {
    ASSERT_FALSE(c.startAsync("5").has_value());
    ASSERT_NE(pidIn(pids), 0);
    c.b.advance(std::chrono::milliseconds(9999));
    c.b.loop.runFor(std::chrono::milliseconds(200), [&] { return c.result.has_value(); });
    EXPECT_FALSE(c.result.has_value()) << "not before its time-out, on the loop's clock";
    c.b.advance(std::chrono::milliseconds(1));
    c.b.loop.runFor(std::chrono::seconds(10), [&] { return c.result.has_value(); });
    failure = c.result.value_or("<not told>");
  } else {
    failure = c.tuneBlocking("5");
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failure, "Failed to tune Box to channel 5");
  const std::string timeout = GetParam() ? "10000" : "300";
  EXPECT_EQ(err, "Channel changer for Box failed on channel 5: timed out after " + timeout +
                     " ms: killed\n");
  const pid_t program = pidIn(pids), child = pidIn(pids + ".child");
  ASSERT_NE(program, 0);
  ASSERT_NE(child, 0);
  EXPECT_TRUE(ended(child)) << "the program's own child is killed too";
  errno = 0;
  EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), -1) << "the program was reaped already";
  EXPECT_EQ(errno, ECHILD);
}

// Ten megabytes of output neither flood the log nor hold the program up.
TEST_P(BothForms, AFloodOfOutputIsReadAndDroppedAndTheTuneCompletes) {
  Changer c;
  c.b.settings.channelChangeCommand =
      c.script("tune-box", "yes | head -c 10000000\necho oops >&2\nexit 0\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.tune(GetParam(), "5"), "");
  const std::string prefix = "Channel changer for Box: ";
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            prefix + "y\n" + prefix + "y\n" + prefix + "y\n" + prefix + "y\n" + prefix + "y\n" +
                prefix + "9999995 more bytes of output dropped\n");
}

// A channel that is not 1 to 9 digits fails before anything runs.
TEST_P(BothForms, AChannelThatIsNotDigitsRunsNothing) {
  Changer c;
  const std::string ran = c.b.dir.file("ran");
  c.b.settings.channelChangeCommand = c.script("tune-box", "touch " + ran + "\n");
  for (const std::string channel :
       {"", "12a", "-5", "+5", " 5", "5 ", "1234567890", "5;reboot", "0x10"}) {
    EXPECT_EQ(c.tune(GetParam(), channel), "Channel is not an integer: " + channel);
  }
  EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "the program ran";
  EXPECT_EQ(c.tune(GetParam(), "123456789"), "") << "nine digits are a channel";
  EXPECT_EQ(::access(ran.c_str(), F_OK), 0);
}

// "external" without a program to run fails the tune and says why.
TEST_P(BothForms, AnEmptyCommandFailsTheTune) {
  Changer c;
  c.b.settings.channelChangeCommand = " \t ";
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.tune(GetParam(), "5"), "Failed to tune Box to channel 5");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Cannot tune Box: channelchangemethod is external, but channelchangecommand is not "
            "set\n");
}

INSTANTIATE_TEST_SUITE_P(Tuner, BothForms, testing::Bool(), formName);

// The loop goes on serving while the program runs; the program's end is noticed without a
// wait, and no other child of the process is reaped by mistake.
TEST(ExternalChanger, TheLoopServesWhileTheProgramRunsAndOnlyItIsReaped) {
  Changer c;
  const std::string go = c.b.dir.file("go");
  c.b.settings.channelChangeCommand =
      c.script("tune-box", "while [ ! -e " + go + " ]; do sleep 0.01; done\n");
  // Another child of the process, ended before the program and not yet waited for.
  pid_t other = -1;
  const char* const argv[] = {"/bin/true", nullptr};
  ASSERT_EQ(
      ::posix_spawn(&other, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ), 0);
  ASSERT_TRUE(ended(other));

  ASSERT_FALSE(c.startAsync("5").has_value());
  bool served = false;
  loop::Timer tick = c.b.loop.after(loop::Duration::zero(), [&] { served = true; });
  c.b.loop.runFor(std::chrono::seconds(10), [&] { return served; });
  EXPECT_TRUE(served);
  EXPECT_FALSE(c.result.has_value());
  testing_support::writeFile(go, "");
  c.b.loop.runFor(std::chrono::seconds(10), [&] { return c.result.has_value(); });
  EXPECT_EQ(c.result.value_or("<not told>"), "");
  int status = -1;
  EXPECT_EQ(::waitpid(other, &status, WNOHANG), other) << "the other child was left alone";
}

// Abandoning the tune (a second tune, cancelSendChannel, the tuner's end) kills the program
// and its group, reaps it, and never tells.
TEST(ExternalChanger, AnAbandonedTuneKillsTheProgramAndNeverTells) {
  for (const char* how : {"cancel", "again", "end"}) {
    auto c = std::make_unique<Changer>();
    const std::string pids = c->b.dir.file("pids");
    c->b.settings.channelChangeCommand = c->script(
        "tune-box", "sleep 60 &\necho $! > " + pids + ".child\necho $$ > " + pids + "\nwait\n");
    ASSERT_FALSE(c->startAsync("5").has_value());
    const pid_t program = pidIn(pids), child = pidIn(pids + ".child");
    ASSERT_NE(program, 0);
    ASSERT_NE(child, 0);
    bool toldSecond = false;
    c->result = std::nullopt;
    if (std::string(how) == "cancel") {
      c->b.tuner.cancelSendChannel();
    } else if (std::string(how) == "again") {
      c->b.settings.channelChangeCommand = c->script("ok", "exit 0\n");
      c->b.tuner.sendChannel(c->box, "6", [&](std::exception_ptr) { toldSecond = true; });
      c->b.loop.runFor(std::chrono::seconds(10), [&] { return toldSecond; });
      EXPECT_TRUE(toldSecond) << "the second tune is told";
    } else {
      c.reset();
    }
    errno = 0;
    EXPECT_EQ(::waitpid(program, nullptr, WNOHANG), -1) << how << ": reaped already";
    EXPECT_EQ(errno, ECHILD) << how;
    EXPECT_TRUE(ended(child)) << how;
    if (c) {
      c->b.loop.runFor(std::chrono::milliseconds(100));
      EXPECT_FALSE(c->result.has_value()) << how << ": the abandoned tune told";
    }
  }
}

}  // namespace
