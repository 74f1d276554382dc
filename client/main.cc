// orvane-encoder-ctl HOST[:PORT] COMMAND...: one command to an encoder, its reply on standard
// output. Exit status 0 for a normal reply, 1 for an error reply, 2 when no reply could be had.
#include <iostream>
#include <string>
#include <vector>

#include "client/encoder_client.h"

int main(int argc, char** argv) {
  return encoder_ctl::run(std::vector<std::string>(argv, argv + argc), std::cout, std::cerr);
}
