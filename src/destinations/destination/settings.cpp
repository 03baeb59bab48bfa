// The settings map of a destination, built from its three XML texts.
#include <map>

#include "definitions/definitions.h"
#include "destinations/destination/destination.h"
#include "destinations/destination/xml_element.h"
#include "helper/dynamic_settings.h"

namespace korvex {

namespace {

// The value of a key the input map must hold.
const Map& required_key(const Map& map, const std::string& key) {
  if (!map.is_object() || !map.contains(key)) throw Error("the destination has no key '" + key + "'");
  return map[key];
}

XmlElement parse_text(const Map& destination, const std::string& key) {
  const Map& text = required_key(destination, key);
  if (!text.is_string()) throw Error(key + " is not an XML text: " + value_text(text));
  return XmlElement::parse(text.get<std::string>(), key);
}

Map text_or(const std::optional<std::string>& value, Map fallback) {
  return value ? Map(*value) : std::move(fallback);
}

}  // namespace

DestinationParams Destination::get_destination_settings(const Map& destination_info) {
  return handle_exceptions_of_class_method([&] {
    info("get a destination settings");
    const XmlElement settings_root = parse_text(destination_info, "DestinationSettings");
    const XmlElement access_root = parse_text(destination_info, "AccessInfo");
    Map result = Map::object();
    result["DestinationId"] = required_key(destination_info, "DestinationId");
    result["DestinationType"] = required_key(destination_info, "DestinationType");
    if (destination_info.contains("DestinationConfiguration")) get_destination_config_settings(destination_info, result);
    SettingsBuilder builder = get_destination_handler_by_destination_type(destination_info["DestinationType"]);
    std::optional<Map> own = builder(destination_info, settings_root, access_root);
    if (!own) {
      throw Error("destination type " + value_text(destination_info["DestinationType"]) +
                  " has no settings this agent can build");
    }
    for (auto it = own->begin(); it != own->end(); ++it) result[it.key()] = it.value();
    // The type code as a number from here on: every reader of the map compares numbers.
    result["DestinationType"] = whole_number(destination_info["DestinationType"]);
    return result;
  });
}

Map& Destination::get_destination_config_settings(const Map& destination, Map& settings) {
  return handle_exceptions_of_class_method([&]() -> Map& {
    info("try to get destination config settings");
    const XmlElement root = parse_text(destination, "DestinationConfiguration");
    settings["DestinationPath"] = root.attribute("Path").value_or("");
    settings["JobDestinationType"] = root.attribute("JobDestinationType").value_or("");
    for (const XmlElement& child : root.children()) {
      if (child.tag() == "KeepInfo") {
        settings["KeepMonths"] = text_or(child.attribute("KeepMonths"), 0);
        settings["KeepDays"] = text_or(child.attribute("KeepDays"), 0);
      } else if (child.tag() == "VerificationAfterUploading") {
        settings["VerifyFile"] = is_text_true(Map(child.required("VerifyFile")));
      }
    }
    return settings;
  });
}

Destination::SettingsBuilder Destination::get_destination_handler_by_destination_type(const Map& destination_type) {
  return handle_exceptions_of_class_method([&] {
    info("try to get a destination handler " + value_text(destination_type));
    using Method = std::optional<Map> (Destination::*)(const Map&, const XmlElement&, const XmlElement&);
    const std::map<std::string, Method> table = {
        {"FOLDER", &Destination::get_folder_sink_settings},
        {"FTP", &Destination::get_ftp_sink_settings},
        {"AMAZON", &Destination::get_s3_sink_settings},
        {"DROPBOX", &Destination::get_dropbox_sink_settings},
        {"GOOGLE", &Destination::get_gdrive_sink_settings},
        {"ONEDRIVE", &Destination::get_onedrive_sink_settings},
        {"ONEDRIVE_BUSINESS", &Destination::get_onedrive_biz_destination_settings},
        {"AZURE", &Destination::get_azure_sink_settings},
        {"BACKBLAZE", &Destination::get_backblaze_destination_settings},
        {"YANDEX", &Destination::get_yandex_destination_settings},
        {"BOX", &Destination::get_box_destination_settings},
    };
    std::optional<long long> code;
    try {
      code = whole_number(destination_type);
    } catch (const Error&) {
    }
    if (code) {
      for (const auto& [name, method] : table) {
        if (DESTINATIONS_CONSTS[name].get<long long>() != *code) continue;
        return SettingsBuilder([this, method](const Map& d, const XmlElement& s, const XmlElement& a) {
          return (this->*method)(d, s, a);
        });
      }
    }
    const std::string text =
        "There is no an appropriate destination for " + value_text(destination_type) + " a destination type";
    if (logger) logger->warning(text);
    throw Error(text);
  });
}

std::optional<Map> Destination::get_folder_sink_settings(const Map&, const XmlElement& settings, const XmlElement&) {
  return handle_exceptions_of_class_method([&] {
    info("try to get folder destination settings");
    Map m = Map::object();
    m["DestinationPath"] = settings.required("Path");
    return std::optional<Map>(std::move(m));
  });
}

std::optional<Map> Destination::get_ftp_sink_settings(const Map&, const XmlElement& settings,
                                                      const XmlElement& access) {
  return handle_exceptions_of_class_method([&] {
    info("try to get ftp destination settings");
    Map m = Map::object();
    m["DestinationPassword"] = access.attribute("Password").value_or("");
    m["DestinationUser"] = access.required("UserName");
    m["DestinationHost"] = settings.required("HostName");
    m["DestinationFtpProtocol"] = settings.attribute("Protocol").value_or(FTP_PROTOCOLS.text("FTP"));
    m["DestinationPort"] = text_or(settings.attribute("Port"), 21);
    m["SslMode"] = text_or(settings.attribute("SslMode"), nullptr);
    return std::optional<Map>(std::move(m));
  });
}

std::optional<Map> Destination::get_s3_sink_settings(const Map&, const XmlElement& settings,
                                                     const XmlElement& access) {
  return handle_exceptions_of_class_method([&] {
    info("try to get amazon destination settings");
    Map m = Map::object();
    m["SecretKey"] = access.required("SecretKey");
    m["AccessKey"] = access.required("AccessKey");
    m["UseSsl"] = is_text_true(Map(settings.required("UseSsl")));
    m["BucketName"] = settings.required("BucketName");
    return std::optional<Map>(std::move(m));
  });
}

std::optional<Map> Destination::get_azure_sink_settings(const Map&, const XmlElement& settings,
                                                        const XmlElement& access) {
  return handle_exceptions_of_class_method([&] {
    info("try to get azure destination settings");
    Map m = Map::object();
    m["ContainerName"] = settings.required("ContainerName");
    m["AccountName"] = access.required("AccountName");
    m["AccountKey"] = access.required("AccountKey");
    return std::optional<Map>(std::move(m));
  });
}

std::optional<Map> Destination::access_info_token_settings(const std::string& line, const XmlElement& access) {
  info(line);
  std::vector<std::string> tokens;
  for (const XmlElement& child : access.children()) {
    if (child.tag() == "TokenInfo") tokens.push_back(child.required("AccessToken"));
  }
  Map m = Map::object();
  m["AccessToken"] = tokens.empty() ? Map(nullptr) : Map(tokens.front());
  return m;
}

std::optional<Map> Destination::get_dropbox_sink_settings(const Map&, const XmlElement&, const XmlElement& access) {
  return handle_exceptions_of_class_method(
      [&] { return access_info_token_settings("try to get dropbox destination settings", access); });
}

std::optional<Map> Destination::get_yandex_destination_settings(const Map&, const XmlElement&,
                                                                const XmlElement& access) {
  return handle_exceptions_of_class_method(
      [&] { return access_info_token_settings("try to get yandex destination settings", access); });
}

std::optional<Map> Destination::drive_settings(const std::string& line, const Map& destination,
                                               const XmlElement& access) {
  info(line);
  std::vector<std::string> tokens;
  for (const XmlElement& child : access.children()) {
    if (child.tag() != "TokenInfo") continue;
    if (auto token = child.attribute("AccessToken")) tokens.push_back(*token);
  }
  // The fresh token is fetched (and stored) on every build, also when
  // AccessInfo carries one, which then wins.
  std::optional<std::string> fresh = get_current_destination_access_token(required_key(destination, "DestinationId"));
  Map m = Map::object();
  if (!tokens.empty()) {
    m["AccessToken"] = tokens.front();
  } else {
    m["AccessToken"] = fresh ? Map(*fresh) : Map(nullptr);
  }
  m["DestinationName"] = required_key(destination, "DestinationName");
  return m;
}

std::optional<Map> Destination::get_onedrive_sink_settings(const Map& destination, const XmlElement&,
                                                           const XmlElement& access) {
  return handle_exceptions_of_class_method(
      [&] { return drive_settings("try to get one drive destination settings", destination, access); });
}

std::optional<Map> Destination::get_gdrive_sink_settings(const Map& destination, const XmlElement&,
                                                         const XmlElement& access) {
  return handle_exceptions_of_class_method(
      [&] { return drive_settings("try to get google destination settings", destination, access); });
}

std::optional<Map> Destination::get_backblaze_destination_settings(const Map&, const XmlElement&, const XmlElement&) {
  return std::nullopt;
}
std::optional<Map> Destination::get_box_destination_settings(const Map&, const XmlElement&, const XmlElement&) {
  return std::nullopt;
}
std::optional<Map> Destination::get_onedrive_biz_destination_settings(const Map& destination, const XmlElement&,
                                                                      const XmlElement& access) {
  return handle_exceptions_of_class_method([&] {
    return drive_settings("try to get one drive for business destination settings", destination, access);
  });
}

}  // namespace korvex
