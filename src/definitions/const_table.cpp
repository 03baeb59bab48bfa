#include <string>

#include "definitions/definitions.h"

namespace korvex {

const Map& ConstTable::operator[](std::string_view key) const {
  const Map& data = all();
  if (data.is_object()) {
    auto it = data.find(std::string(key));
    if (it != data.end()) return *it;
  }
  throw Error(std::string(name_) + " has no key '" + std::string(key) + "'");
}

const Map& ConstTable::operator[](long long code) const {
  const Map& data = all();
  if (data.is_array()) {
    if (code >= 0 && static_cast<size_t>(code) < data.size()) return data[static_cast<size_t>(code)];
    throw Error(std::string(name_) + " has no index " + std::to_string(code));
  }
  return (*this)[std::to_string(code)];
}

std::string ConstTable::text(std::string_view key) const {
  const Map& v = (*this)[key];
  if (!v.is_string()) throw Error(std::string(name_) + " entry '" + std::string(key) + "' is not a text");
  return v.get<std::string>();
}

std::string ConstTable::text(std::string_view key, std::string_view inner) const {
  const Map& outer = (*this)[key];
  if (outer.is_object()) {
    auto it = outer.find(std::string(inner));
    if (it != outer.end() && it->is_string()) return it->get<std::string>();
    if (it != outer.end()) {
      throw Error(std::string(name_) + " entry '" + std::string(key) + "/" + std::string(inner) +
                  "' is not a text");
    }
  }
  throw Error(std::string(name_) + " has no key '" + std::string(inner) + "' in '" + std::string(key) +
              "'");
}

bool ConstTable::contains(std::string_view key) const {
  const Map& data = all();
  if (data.is_object()) return data.contains(std::string(key));
  for (const auto& item : data) {
    if (item.is_string() && item.get<std::string>() == key) return true;
  }
  return false;
}

bool ConstTable::contains(long long code) const {
  const Map& data = all();
  if (data.is_object()) return data.contains(std::to_string(code));
  for (const auto& item : data) {
    if (item.is_number_integer() && item.get<long long>() == code) return true;
  }
  return false;
}

}  // namespace korvex
