// The class table, a job's destination objects and the destination test.
#include "definitions/definitions.h"
#include "destinations/destination/destination.h"
#include "destinations/azure_sink/azure_destination.h"
#include "destinations/dropbox_sink/dropbox_destination.h"
#include "destinations/folder_sink/folder_destination.h"
#include "destinations/ftp_sink/ftp_destination.h"
#include "destinations/gdrive_sink/google_destination.h"
#include "destinations/onedrive_biz/onedrive_business_destination.h"
#include "destinations/onedrive_sink/onedrive_destination.h"
#include "destinations/s3_sink/amazon_destination.h"
#include "destinations/yadisk_sink/yandex_disk_destination.h"

namespace korvex {

namespace {

template <class T>
DestinationClass class_of() {
  return [](const DestinationParams& params) -> DestinationPtr { return std::make_unique<T>(params); };
}

// The drives whose tokens the web service keeps get a fresh one through the
// token path when the drive refuses the one they hold.
template <class T>
DestinationClass drive_class_of() {
  return [](const DestinationParams& params) -> DestinationPtr {
    const Map id = member_or_null(params, "DestinationId");
    TokenRefresher refresher = [id] { return Destination().get_current_destination_access_token(id); };
    return std::make_unique<T>(params, std::move(refresher));
  };
}

// A row of the class table. Rows without a class are types whose destination
// class this agent does not carry yet.
struct ClassRow {
  const char* type;
  DestinationClass make;
};

const std::vector<ClassRow>& class_table() {
  static const std::vector<ClassRow> rows = {
      {"FOLDER", class_of<FolderDestination>()}, {"DROPBOX", class_of<DropBoxDestination>()}, {"FTP", class_of<FTPDestination>()},
      {"AMAZON", class_of<AmazonDestination>()},  {"AZURE", class_of<AzureDestination>()},
      {"ONEDRIVE", drive_class_of<OneDriveDestination>()},
      {"GOOGLE", drive_class_of<GoogleDestination>()},
      {"ONEDRIVE_BUSINESS", drive_class_of<OneDriveBusinessDestination>()},
      {"YANDEX", class_of<YandexDiskDestination>()},
  };
  return rows;
}

std::string display_name(long long code) {
  const std::string key = std::to_string(code);
  if (!DESTINATIONS_NAMES.contains(key)) throw Error("the destination type " + key + " has no name");
  return DESTINATIONS_NAMES.text(key);
}

}  // namespace

Destination::Destination() : logger(set_logger()) {}

void Destination::info(const std::string& text) {
  if (logger) logger->info(text);
}

DestinationClass Destination::get_destination_class(const Map& destination_type) {
  return handle_exceptions_of_class_method([&]() -> DestinationClass {
    info("get a destination class");
    const long long code = whole_number(destination_type);
    for (const ClassRow& row : class_table()) {
      if (DESTINATIONS_CONSTS[row.type].get<long long>() != code) continue;
      if (!row.make) {
        throw Error(display_name(code) + " destinations are not supported yet (type " + std::to_string(code) + ")");
      }
      return row.make;
    }
    return nullptr;
  });
}

std::vector<DestinationPtr> Destination::get_job_destination_instances(const Map& job_id) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a job destination instances");
    std::vector<DestinationPtr> objects;
    for (const Map& record : state_store.get_job_destinations(job_id)) {
      DestinationParams settings = get_destination_settings(record);
      DestinationClass make = get_destination_class(record.value("DestinationType", Map(nullptr)));
      if (!make) throw Error("there is no destination class for the type " + value_text(record["DestinationType"]));
      objects.push_back(make(settings));
    }
    return objects;
  });
}

void Destination::test_destination(const Map& data) {
  handle_exceptions_of_class_method([&] {
    if (!data.is_object() || !data.contains("DestinationInfo")) throw Error("the test message has no DestinationInfo");
    Map destination_info = data["DestinationInfo"];
    if (!destination_info.is_object() || !destination_info.contains("DestinationType")) {
      throw Error("the destination has no key 'DestinationType'");
    }
    // The code is made a number once; the settings build below sees the same number.
    const long long code = whole_number(destination_info["DestinationType"]);
    destination_info["DestinationType"] = code;
    info("try to test a " + display_name(code) + " destination");
    DestinationClass make = get_destination_class(code);
    DestinationParams settings = get_destination_settings(destination_info);
    if (data.contains("Parameters")) {
      const Map& parameters = data["Parameters"];
      if (!parameters.is_object() || !parameters.contains("Path")) throw Error("the test's Parameters have no Path");
      settings["DestinationPath"] = parameters["Path"];
    } else {
      settings["DestinationPath"] = "";
    }
    if (!make) throw Error("there is no destination class for the type " + std::to_string(code));
    DestinationPtr destination = make(settings);
    destination->test_destination(state_store.get_working_dir());
  });
}

}  // namespace korvex
