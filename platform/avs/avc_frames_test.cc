/*
 * Pins the AV/C builders and parsers to literal bytes, with no device or backend involved. Built
 * frames are compared as hex text, so a failure shows the whole frame. Parsers get a well-formed
 * response first and then altered ones, which must give nullopt.
 */
#include "platform/avs/avc_frames.h"

#include <gtest/gtest.h>

namespace avs::avc {
namespace {

TEST(AvcFrames, CommandsHaveTheirStandardBytes) {
  EXPECT_EQ(hex(powerControl(0x70)), "00 ff b2 70");
  EXPECT_EQ(hex(powerControl(0x60)), "00 ff b2 60");
  EXPECT_EQ(hex(powerStatus()), "01 ff b2 7f");
  EXPECT_EQ(hex(unitInfo()), "01 ff 30 ff ff ff ff ff");
  EXPECT_EQ(hex(subunitInfo(0)), "01 ff 31 07 ff ff ff ff");
  // The page changes only the high nibble of byte 3: 0x07 becomes 0x17.
  EXPECT_EQ(hex(subunitInfo(1)), "01 ff 31 17 ff ff ff ff");
  EXPECT_EQ(hex(plugInfo()), "01 ff 02 00 ff ff ff ff");
  EXPECT_EQ(hex(channelStatus()), "01 48 7c 67 04 ff ff ff ff");
}

TEST(AvcFrames, PassThroughCarriesStateFlagOperationAndData) {
  const uint8_t data[] = {0x03, 0xe8, 0x00, 0x00};
  // Released sets bit 7, so 0x67 appears as e7, and 04 counts the operands.
  EXPECT_EQ(hex(passThrough(0, 0x67, true, data)), "00 48 7c e7 04 03 e8 00 00");
  EXPECT_EQ(hex(passThrough(0, 0x27, false)), "00 48 7c 27 00");
  // Panel 2 is addressed as 9 << 3 | 2, which is 0x4a.
  EXPECT_EQ(hex(passThrough(2, 0x20, false)), "00 4a 7c 20 00");
  // The length byte cannot say more than 255: the operands beyond are cut off.
  std::vector<uint8_t> many(300, 0x11);
  Frame frame = passThrough(0, 0x67, true, many);
  EXPECT_EQ(frame.size(), 5u + 255u);
  EXPECT_EQ(frame[4], 255);
}

TEST(AvcFrames, ResponseJudges) {
  EXPECT_TRUE(isAccepted(Frame{0x09, 0xff, 0xb2, 0x70}));
  EXPECT_FALSE(isAccepted(Frame{0x0a, 0xff, 0xb2, 0x70}));
  EXPECT_FALSE(isAccepted(Frame{}));
  EXPECT_EQ(responseCode(Frame{}), std::nullopt);
  EXPECT_EQ(responseName(Frame{0x0a, 0xff}), "REJECTED");
  EXPECT_EQ(responseName(Frame{0x08}), "NOT IMPLEMENTED");
  // 0x0e lies between CHANGED and INTERIM and has no name, so it takes the hex fallback.
  EXPECT_EQ(responseName(Frame{0x0e}), "response code 0e");
  EXPECT_EQ(responseName(Frame{}), "no response");
  EXPECT_TRUE(answers(Frame{0x09, 0xff, 0xb2, 0x70}, powerControl(0x70)));
  // Being ACCEPTED is not enough: this response comes from the panel with another opcode, so it
  // belongs to another command.
  EXPECT_FALSE(answers(Frame{0x09, 0x48, 0x7c}, powerControl(0x70)));
}

TEST(AvcFrames, ParsesStatusResponses) {
  auto unit = parseUnitInfo(Frame{0x0c, 0xff, 0x30, 0x07, 0x28, 0x4f, 0x52, 0x56});
  // ASSERT, not EXPECT, ends the test here, before the lines below would dereference an empty
  // optional.
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->unitType, kSubunitTuner);
  EXPECT_EQ(unit->unitId, 0);
  EXPECT_EQ(unit->companyId, 0x4f5256u);

  // 0x48 splits into type 9, id 0, and 0x21 into type 4, id 1; the two 0xff slots add no entries,
  // hence a size of 2.
  auto subunits = parseSubunitInfo(Frame{0x0c, 0xff, 0x31, 0x07, 0x48, 0x21, 0xff, 0xff});
  ASSERT_TRUE(subunits);
  ASSERT_EQ(subunits->size(), 2u);
  EXPECT_EQ((*subunits)[0].type, kSubunitPanel);
  EXPECT_EQ((*subunits)[0].maxId, 0);
  EXPECT_EQ((*subunits)[1].type, kSubunitTape);
  EXPECT_EQ((*subunits)[1].maxId, 1);

  // The four counts all differ, so a parser that swapped two fields would fail.
  auto plugs = parsePlugInfo(Frame{0x0c, 0xff, 0x02, 0x00, 0x02, 0x01, 0x03, 0x04});
  ASSERT_TRUE(plugs);
  EXPECT_EQ(plugs->isochronousInputs, 2);
  EXPECT_EQ(plugs->isochronousOutputs, 1);
  EXPECT_EQ(plugs->externalInputs, 3);
  EXPECT_EQ(plugs->externalOutputs, 4);

  EXPECT_EQ(parsePowerStatus(Frame{0x0c, 0xff, 0xb2, 0x70}), 0x70);
}

// Each frame departs from a valid answer in one respect, named beside it where there is a note;
// the last has the REJECTED code.
TEST(AvcFrames, ParsersRefuseAnythingButAStableAnswerOfTheirCommand) {
  EXPECT_FALSE(parseUnitInfo(Frame{0x08, 0xff, 0x30, 0xff, 0xff, 0xff, 0xff, 0xff}));  // not impl.
  EXPECT_FALSE(parseUnitInfo(Frame{0x0c, 0xff, 0x30, 0x07}));                          // short
  EXPECT_FALSE(parseSubunitInfo(Frame{0x0c, 0xff, 0x30, 0x07, 0x48, 0xff, 0xff, 0xff}));  // opcode
  EXPECT_FALSE(parsePlugInfo(Frame{0x0c, 0x48, 0x02, 0x00, 0x00, 0x01, 0x00, 0x00}));     // subunit
  EXPECT_FALSE(parsePowerStatus(Frame{0x0a, 0xff, 0xb2, 0x70}));
}

TEST(AvcFrames, ChannelStatusCarriesTheChannelInTheFirstTwoDataBytes) {
  EXPECT_EQ(parseChannelStatus(Frame{0x0c, 0x48, 0x7c, 0x67, 0x04, 0x03, 0xe8, 0x00, 0x00}), 1000);
  // The shortest answer that parses: seven bytes, with a length byte of 2.
  EXPECT_EQ(parseChannelStatus(Frame{0x0c, 0x48, 0x7c, 0x67, 0x02, 0x00, 0x07}), 7);
  struct Refused {
    const char* why;
    Frame response;
  };
  // The last three cases separate the length checks. "one data byte" is seven bytes long and fails
  // only on its length byte of 1, while "cut short" claims four data bytes but has six bytes in
  // all. The empty frame must be refused before any byte is read.
  for (const Refused& r : {
           Refused{"not implemented", {0x08, 0x48, 0x7c, 0x67, 0x04, 0xff, 0xff, 0xff, 0xff}},
           Refused{"rejected", {0x0a, 0x48, 0x7c, 0x67, 0x04, 0xff, 0xff, 0xff, 0xff}},
           Refused{"another panel", {0x0c, 0x49, 0x7c, 0x67, 0x04, 0x00, 0x07, 0x00, 0x00}},
           Refused{"another opcode", {0x0c, 0x48, 0xb2, 0x67, 0x04, 0x00, 0x07, 0x00, 0x00}},
           Refused{"another operation", {0x0c, 0x48, 0x7c, 0x21, 0x04, 0x00, 0x07, 0x00, 0x00}},
           Refused{"one data byte", {0x0c, 0x48, 0x7c, 0x67, 0x01, 0x07, 0x00}},
           Refused{"cut short", {0x0c, 0x48, 0x7c, 0x67, 0x04, 0x00}},
           Refused{"empty", {}},
       })
    EXPECT_FALSE(parseChannelStatus(r.response)) << r.why;
}

}  // namespace
}  // namespace avs::avc
