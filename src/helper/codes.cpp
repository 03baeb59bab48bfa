#include "helper/codes.h"

#include "definitions/definitions.h"
#include "helper/logger.h"

namespace korvex {

std::string get_backup_type(const Map& backup_type_value) {
  return handle_function_exceptions([&] {
    const long long code = whole_number(backup_type_value);
    for (const auto& [name, value] : BACKUP_TYPES.all().items()) {
      if (value.is_number_integer() && value.get<long long>() == code) return name;
    }
    return std::string(FULL_BACKUP_CONST);
  });
}

bool is_correct_response(const Map& status_code) {
  return handle_function_exceptions([&] { return whole_number(status_code) / 100 == 2; });
}

}  // namespace korvex
