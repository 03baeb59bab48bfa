// Release version strings: parsing, ordering and the normalised text.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// A release identifier of the form [N!]N(.N)*[{a|b|rc}N][.postN][.devN][+local].
// Spelling variants are accepted ("1.0-beta", "1.0_RC.1", "1.0-1", "v1.0",
// "1.0~rc1") and written back in the one normalised form ("1.0b0", "1.0rc1",
// "1.0.post1", "1.0", "1.0rc1"). Ordering is by release number, not by text:
// 1.0.dev1 < 1.0a1 < 1.0b1 < 1.0rc1 < 1.0 < 1.0.post1, and 1.10 > 1.9.
class Version {
 public:
  // nullopt when the text is not a version.
  static std::optional<Version> parse(std::string_view text);
  // Same, failing with an Error that names the text.
  static Version parse_or_throw(std::string_view text);

  std::string text() const;
  // Pre-release kind "a", "b" or "rc", if any.
  const std::string& pre_kind() const { return pre_kind_; }
  bool is_devrelease() const { return dev_.has_value(); }
  // Development releases count as pre-releases.
  bool is_prerelease() const { return !pre_kind_.empty() || dev_.has_value(); }

  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) { return (a <=> b) == 0; }

 private:
  unsigned long long epoch_ = 0;
  std::vector<unsigned long long> release_;
  std::string pre_kind_;
  unsigned long long pre_number_ = 0;
  std::optional<unsigned long long> post_;
  std::optional<unsigned long long> dev_;
  std::vector<std::string> local_;
};

}  // namespace korvex
