#include "run/program_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex {
namespace {

// The tokens after hiding, each read over its original length with a blanked
// byte shown as "_": what /proc/<pid>/cmdline shows of the vector.
std::vector<std::string> shown(const std::vector<std::string>& tokens) {
  std::vector<std::string> memory = tokens;
  std::vector<char*> argv;
  for (std::string& t : memory) argv.push_back(t.data());
  hide_secret_arguments(static_cast<int>(argv.size()), argv.data());
  for (std::string& t : memory) {
    for (char& c : t) c = c == '\0' ? '_' : c;
  }
  return memory;
}

TEST(HideSecretArguments, BlanksEveryFormOfTheSecretParameters) {
  struct Case {
    std::vector<std::string> tokens;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"korvex", "--register", "--key=S3cr3t"}, {"korvex", "--register", "--key=______"}},
      {{"korvex", "-r", "-k", "S3cr3t"}, {"korvex", "-r", "-k", "______"}},
      {{"korvex", "-r", "--key", "S3cr3t", "-n", "pc"}, {"korvex", "-r", "--key", "______", "-n", "pc"}},
      {{"korvex", "--register", "--k=ab"}, {"korvex", "--register", "--k=__"}},
      {{"korvex", "--register", "---key=ab"}, {"korvex", "--register", "---key=__"}},
      {{"korvex", "--add-connection", "--password=pw", "--ssh-password=spw", "--user=sa"},
       {"korvex", "--add-connection", "--password=__", "--ssh-password=___", "--user=sa"}},
      {{"korvex", "-ac", "-up", "pw", "-sshup", "spw", "-u", "sa"},
       {"korvex", "-ac", "-up", "__", "-sshup", "___", "-u", "sa"}},
      // A value that looks like a name: the token after it goes too, the secret never stays.
      {{"korvex", "-cc", "-n", "-k", "-up", "pw"}, {"korvex", "-cc", "-n", "-k", "___", "__"}},
      {{"korvex", "-r", "-k", "-"}, {"korvex", "-r", "-k", "_"}},
      // Values of other parameters, names only as values, the first two tokens
      // and other letter cases stay.
      {{"korvex", "--key=x", "--user=password", "-u", "key"}, {"korvex", "--key=x", "--user=password", "-u", "key"}},
      {{"korvex", "-r", "-k"}, {"korvex", "-r", "-k"}},
      {{"korvex", "-r", "-K", "x", "--Password=y"}, {"korvex", "-r", "-K", "x", "--Password=y"}},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.tokens), c.shown) << c.tokens.back();
}

TEST(HideSecretArguments, TheRecordedCopyKeepsTheValues) {
  std::string program = "korvex", command = "-r", name = "-k", value = "S3cr3t";
  char* argv[] = {program.data(), command.data(), name.data(), value.data(), nullptr};
  record_program_arguments(4, argv);
  const std::vector<std::string> before = program_arguments();
  hide_secret_arguments();
  EXPECT_EQ(before, (std::vector<std::string>{"korvex", "-r", "-k", "S3cr3t"}));
  EXPECT_EQ(std::string(argv[3]), "");
  EXPECT_EQ(value, std::string(6, '\0'));
  record_program_arguments(0, nullptr);
  EXPECT_TRUE(program_arguments().empty());
}

}  // namespace
}  // namespace korvex
