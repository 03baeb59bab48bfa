// Destination: turns a stored destination, or one carried in a server message,
// into its settings map and its destination object; runs the destination
// test; fetches fresh access tokens for the drives that need them.
//
// Every operation but the two empty builders logs a failure at error level
// and raises a plain Error carrying its text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"
#include "destinations/destination_driver.h"
#include "helper/logger.h"
#include "state_store/local_db.h"

namespace korvex {

class XmlElement;

// Builds one destination object from one settings map.
using DestinationClass = std::function<DestinationPtr(const DestinationParams&)>;

class Destination {
 public:
  // Settings builder of one type: (input map, settings root, access root) to
  // the type's keys, or nothing.
  using SettingsBuilder =
      std::function<std::optional<Map>(const Map& destination, const XmlElement& settings, const XmlElement& access)>;

  Destination();

  // One object per destination record of the job, in the order the store
  // yields them; none is connected. The first record that cannot be built
  // fails the whole call.
  std::vector<DestinationPtr> get_job_destination_instances(const Map& job_id);

  // The class of a type code (an integer, or text holding one). A code
  // without a class gives an empty DestinationClass; a code whose class this
  // agent does not carry yet fails with "<name> destinations are not supported
  // yet (type <code>)".
  DestinationClass get_destination_class(const Map& destination_type);

  // The settings builder of a type code; an unknown code logs and fails with
  // "There is no an appropriate destination for <code> a destination type".
  SettingsBuilder get_destination_handler_by_destination_type(const Map& destination_type);

  // The destination test of a TEST_DESTINATION message map: builds the
  // destination of DestinationInfo with DestinationPath set to
  // Parameters.Path ("" without Parameters) and runs its test in the agent's
  // working folder. Fails with the failing step's text.
  void test_destination(const Map& data);

  // The DestinationParams of a destination record or message map, which stays
  // unchanged. Fails naming a missing key or attribute, or a text that is
  // empty or not well-formed XML; no partial map is returned.
  DestinationParams get_destination_settings(const Map& destination_info);
  // Sets DestinationPath, JobDestinationType, KeepMonths/KeepDays and
  // VerifyFile from the DestinationConfiguration text; returns settings.
  Map& get_destination_config_settings(const Map& destination, Map& settings);

  std::optional<Map> get_folder_sink_settings(const Map& destination, const XmlElement& settings,
                                              const XmlElement& access);
  std::optional<Map> get_ftp_sink_settings(const Map& destination, const XmlElement& settings,
                                           const XmlElement& access);
  std::optional<Map> get_s3_sink_settings(const Map& destination, const XmlElement& settings,
                                          const XmlElement& access);
  std::optional<Map> get_azure_sink_settings(const Map& destination, const XmlElement& settings,
                                             const XmlElement& access);
  std::optional<Map> get_dropbox_sink_settings(const Map& destination, const XmlElement& settings,
                                               const XmlElement& access);
  // Yandex Disk: as Dropbox (the token of AccessInfo).
  std::optional<Map> get_yandex_destination_settings(const Map& destination, const XmlElement& settings,
                                                     const XmlElement& access);
  std::optional<Map> get_onedrive_sink_settings(const Map& destination, const XmlElement& settings,
                                                const XmlElement& access);
  std::optional<Map> get_gdrive_sink_settings(const Map& destination, const XmlElement& settings,
                                              const XmlElement& access);
  // OneDrive for Business: as OneDrive (token and DestinationName).
  std::optional<Map> get_onedrive_biz_destination_settings(const Map& destination, const XmlElement& settings,
                                                           const XmlElement& access);
  // The types without settings: they yield nothing, log nothing, never fail.
  std::optional<Map> get_backblaze_destination_settings(const Map&, const XmlElement&, const XmlElement&);
  std::optional<Map> get_box_destination_settings(const Map&, const XmlElement&, const XmlElement&);

  // The GetTokenInfo envelope for the destination, unchanged. Fails before
  // any request when no agent is registered.
  Map get_fresh_destination_access_token(const Map& destination_id);
  // The fresh token, or nothing when the service did not answer with
  // success (then nothing is stored). A successful reply's Data is stored
  // encrypted as the destination's AccessTokenInfo before its AccessToken is
  // read; a Data without AccessToken then fails.
  std::optional<std::string> get_current_destination_access_token(const Map& destination_id);

  LocalDB state_store;
  LoggerPtr logger;

 private:
  void info(const std::string& text);
  std::optional<Map> drive_settings(const std::string& line, const Map& destination, const XmlElement& access);
  // AccessToken: the first TokenInfo child's (each must have one), none without.
  std::optional<Map> access_info_token_settings(const std::string& line, const XmlElement& access);
};

}  // namespace korvex
