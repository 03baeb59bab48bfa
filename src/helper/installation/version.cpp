#include "helper/installation/version.h"

#include <algorithm>
#include <cctype>
#include <regex>
#include <tuple>

#include "definitions/error.h"
#include "definitions/values.h"

namespace korvex {

namespace {

// Groups: 1 epoch, 2 release, 3 pre kind, 4 pre number, 5 implicit post
// number ("-1"), 6 post word, 7 post number, 8 dev word, 9 dev number, 10 local.
const std::regex& version_pattern() {
  static const std::regex re(
      R"(^\s*v?(?:(\d+)!)?(\d+(?:\.\d+)*))"
      R"((?:[-_.~]?(alpha|a|beta|b|preview|pre|c|rc)[-_.]?(\d+)?)?)"
      R"((?:-(\d+)|[-_.]?(post|rev|r)[-_.]?(\d+)?)?)"
      R"((?:[-_.]?(dev)[-_.]?(\d+)?)?)"
      R"((?:\+([a-z0-9]+(?:[-_.][a-z0-9]+)*))?\s*$)",
      std::regex::icase | std::regex::ECMAScript);
  return re;
}

// Decimal digits to a number; nullopt when it does not fit.
std::optional<unsigned long long> number(const std::string& digits) {
  try {
    return static_cast<unsigned long long>(whole_number(digits));
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Local segments: a numeric segment is greater than an alphanumeric one;
// numbers compare by value, others as text; a longer list wins a tie.
std::strong_ordering compare_local(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool na = all_digits(a[i]), nb = all_digits(b[i]);
    if (na != nb) return na ? std::strong_ordering::greater : std::strong_ordering::less;
    if (na) {
      std::string x = a[i].substr(std::min(a[i].find_first_not_of('0'), a[i].size()));
      std::string y = b[i].substr(std::min(b[i].find_first_not_of('0'), b[i].size()));
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (auto c = a[i].compare(b[i]); c != 0) {
      return c <=> 0;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> Version::parse(std::string_view text) {
  std::smatch m;
  std::string s(text);
  if (!std::regex_match(s, m, version_pattern())) return std::nullopt;
  Version v;
  auto num = [&](int group, unsigned long long& out) {
    if (!m[group].matched) return true;
    auto n = number(m[group].str());
    if (!n) return false;
    out = *n;
    return true;
  };
  if (!num(1, v.epoch_)) return std::nullopt;
  std::string release = m[2].str();
  size_t start = 0;
  while (start <= release.size()) {
    size_t dot = release.find('.', start);
    if (dot == std::string::npos) dot = release.size();
    auto n = number(release.substr(start, dot - start));
    if (!n) return std::nullopt;
    v.release_.push_back(*n);
    start = dot + 1;
  }
  if (m[3].matched) {
    std::string kind = lower(m[3].str());
    if (kind == "alpha" || kind == "a") v.pre_kind_ = "a";
    else if (kind == "beta" || kind == "b") v.pre_kind_ = "b";
    else v.pre_kind_ = "rc";
    if (!num(4, v.pre_number_)) return std::nullopt;
  }
  if (m[5].matched || m[6].matched) {
    unsigned long long p = 0;
    if (!num(5, p) || !num(7, p)) return std::nullopt;
    v.post_ = p;
  }
  if (m[8].matched) {
    unsigned long long d = 0;
    if (!num(9, d)) return std::nullopt;
    v.dev_ = d;
  }
  if (m[10].matched) {
    std::string local = lower(m[10].str());
    std::string part;
    for (char c : local) {
      if (c == '-' || c == '_' || c == '.') {
        v.local_.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    v.local_.push_back(part);
  }
  return v;
}

Version Version::parse_or_throw(std::string_view text) {
  auto v = parse(text);
  if (!v) throw Error("Invalid version: '" + std::string(text) + "'");
  return *v;
}

std::string Version::text() const {
  std::string out;
  if (epoch_) out += std::to_string(epoch_) + "!";
  for (size_t i = 0; i < release_.size(); ++i) {
    if (i) out += ".";
    out += std::to_string(release_[i]);
  }
  if (!pre_kind_.empty()) out += pre_kind_ + std::to_string(pre_number_);
  if (post_) out += ".post" + std::to_string(*post_);
  if (dev_) out += ".dev" + std::to_string(*dev_);
  for (size_t i = 0; i < local_.size(); ++i) out += (i ? "." : "+") + local_[i];
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.epoch_ <=> b.epoch_; c != 0) return c;
  // Trailing zeros of the release number do not count: 1.0 == 1.0.0.
  auto significant = [](const std::vector<unsigned long long>& r) {
    size_t n = r.size();
    while (n > 0 && r[n - 1] == 0) --n;
    return n;
  };
  size_t na = significant(a.release_), nb = significant(b.release_);
  for (size_t i = 0; i < std::max(na, nb); ++i) {
    unsigned long long x = i < na ? a.release_[i] : 0, y = i < nb ? b.release_[i] : 0;
    if (auto c = x <=> y; c != 0) return c;
  }
  // A bare development release sorts before every pre-release of its number;
  // a final (or post) release after them.
  auto pre_key = [](const Version& v) {
    if (v.pre_kind_.empty()) {
      return (!v.post_ && v.dev_) ? std::tuple(-1, 0, 0ULL) : std::tuple(1, 0, 0ULL);
    }
    int rank = v.pre_kind_ == "a" ? 0 : v.pre_kind_ == "b" ? 1 : 2;
    return std::tuple(0, rank, v.pre_number_);
  };
  if (auto c = pre_key(a) <=> pre_key(b); c != 0) return c;
  auto post_key = [](const Version& v) { return v.post_ ? std::tuple(0, *v.post_) : std::tuple(-1, 0ULL); };
  if (auto c = post_key(a) <=> post_key(b); c != 0) return c;
  auto dev_key = [](const Version& v) { return v.dev_ ? std::tuple(0, *v.dev_) : std::tuple(1, 0ULL); };
  if (auto c = dev_key(a) <=> dev_key(b); c != 0) return c;
  return compare_local(a.local_, b.local_);
}

}  // namespace korvex
