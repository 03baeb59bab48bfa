#include "helper/job_description.h"

#include "helper/logger.h"
#include "helper/received_xml.h"

namespace korvex {

std::vector<std::string> get_databases(const Map& job_info_param) {
  return handle_function_exceptions([&] {
    if (!job_info_param.is_string()) throw Error("job description is not a text: " + value_text(job_info_param));
    const ReceivedXml xml(job_info_param.get_ref<const std::string&>(), "job description");
    std::vector<std::string> names;
    for (pugi::xml_node info : plain_children(xml.root(), "DatabaseBackupInfo")) {
      for (pugi::xml_node list : plain_children(info, "Databases")) {
        for (pugi::xml_node db : plain_children(list, "Database")) {
          std::string name = leading_text(db);
          if (!name.empty()) names.push_back(std::move(name));
        }
      }
    }
    return names;
  });
}

}  // namespace korvex
