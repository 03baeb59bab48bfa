#include "helper/job_files/job_description.h"

#include "helper/dynamic_settings.h"
#include "helper/logger.h"
#include "helper/received_xml.h"

namespace korvex {

namespace {

ReceivedXml job_description(const Map& job_info_param) {
  if (!job_info_param.is_string()) throw Error("job description is not a text: " + value_text(job_info_param));
  return ReceivedXml(job_info_param.get_ref<const std::string&>(), "job description");
}

}  // namespace

std::vector<std::string> get_databases(const Map& job_info_param) {
  return handle_function_exceptions([&] {
    const ReceivedXml xml = job_description(job_info_param);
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

std::string get_archive_password(const Map& job_info_param) {
  return handle_function_exceptions([&] {
    const ReceivedXml xml = job_description(job_info_param);
    const std::vector<pugi::xml_node> sections = plain_children(xml.root(), "CompressionInfo");
    if (sections.empty()) return std::string();
    const pugi::xml_node last = sections.back();
    if (!is_text_true(Map(last.attribute("IsEncryptionEnabled").as_string("False")))) return std::string();
    return std::string(last.attribute("Password").as_string());
  });
}

}  // namespace korvex
