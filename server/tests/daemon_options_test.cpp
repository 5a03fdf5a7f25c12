// The command line as the server reads it, without starting anything.
#include "daemon_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes args by value, since it adds the program name and hands out writable pointers into these
// strings.
bool parse(std::vector<std::string> args, server::DaemonOptions& options, int& exitCode) {
  args.insert(args.begin(), "quillbeckd");
  // Filled only after the insertion, which moves the strings and would leave earlier pointers
  // dangling.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  // Ends argv with a null as main's does; the count leaves it out: for "--port 9000" it is 3, with
  // 4 pointers.
  argv.push_back(nullptr);
  return server::parseCommandLine(static_cast<int>(args.size()), argv.data(), options, &exitCode);
}

TEST(ServerCommandLine, WithoutOptionsTheServerListensOnAllAddressesOnPort8080) {
  server::DaemonOptions options;
  int exitCode = -1;
  ASSERT_TRUE(parse({}, options, exitCode));
  EXPECT_EQ(options.bind, "0.0.0.0");
  EXPECT_EQ(options.port, 8080);
  EXPECT_TRUE(options.rateLimit);
  EXPECT_FALSE(options.varnOnly);
  EXPECT_FALSE(options.claimable);
  EXPECT_TRUE(options.tlsCert.empty());
  EXPECT_TRUE(options.words.empty());
}

TEST(ServerCommandLine, OptionsOverrideTheDefaults) {
  server::DaemonOptions options;
  int exitCode = -1;
  // Bare flags stand before other options, so one that swallowed the next word would fail a check
  // below.
  ASSERT_TRUE(parse({"--port", "9000", "--bind", "127.0.0.1", "--varn-only", "--claimable",
                     "--claimpin", "4321", "--rate-limit", "off"},
                    options, exitCode));
  EXPECT_EQ(options.port, 9000);
  EXPECT_EQ(options.bind, "127.0.0.1");
  EXPECT_TRUE(options.varnOnly);
  EXPECT_TRUE(options.claimable);
  EXPECT_EQ(options.claimPin, "4321");
  EXPECT_FALSE(options.rateLimit);
}

}  // namespace
