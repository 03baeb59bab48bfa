/*
 * Turns stored rows into the XML text of one backup run by plain string building. Callers first
 * make the record texts with object_result_record, object_record and log_record, join them, and
 * hand the three joined strings to backup_document, which sets them unchanged inside its
 * containers. Values are escaped or formatted before attr writes them, since attr escapes nothing
 * itself. No state is kept between calls, and a missing required column or an unusable time throws
 * instead of yielding a partial record.
 */
#include "run_journal/backup_document.h"

#include <cmath>
#include <cstdio>

#include "definitions/definitions.h"
#include "definitions/error.h"
#include "helper/times.h"
#include "helper/utf8.h"

namespace korvex {

namespace {

constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Tests characters that decode well but may not be written: controls below 0x20 other than tab,
// line feed and carriage return, and the two noncharacters. NUL, for example, is refused, while
// 0x7F passes.
bool xml_char(char32_t cp) {
  if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
  return cp != 0xFFFE && cp != 0xFFFF;
}

// "YYYY-MM-DDTHH:MM:SS" followed by the zone offset.
std::string stamp(const std::tm& t, std::string_view offset) {
  // Six ints take at most 11 characters each, so with five separators and the closing NUL the text
  // needs at most 72 of the 80 bytes, whatever the fields hold.
  char buf[80];
  // tm counts years from 1900 and months from 0: tm_year 124 with tm_mon 0 prints as 2024-01.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  return std::string(buf) + std::string(offset);
}

// ' Name="value"' with the value already in attribute form.
void attr(std::string& out, const char* name, const std::string& value) {
  // The value must arrive escaped: a raw double quote in it would end the attribute early and
  // break the whole document.
  out += ' ';
  out += name;
  out += "=\"";
  out += value;
  out += '"';
}

// A row's column; a missing one fails naming it, never as a JSON library error.
const Map& column(const Map& row, const char* name) { return required(row, name); }

}  // namespace

std::string xml_attribute_text(std::string_view text) {
  std::string out;
  // A lower bound only: "a&b" has 3 bytes but grows to 7 as "a&amp;b", and the string then
  // reallocates as needed.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t len = utf8_sequence(text, i, cp);
    if (len == 0) {
      // One replacement per byte that starts no sequence; a truncated
      // sequence's lead byte is replaced and its tail examined on its own.
      out += kReplacement;
      // Moves on by one byte, not by an assumed sequence length, so a valid character right after
      // a broken byte is kept.
      ++i;
      continue;
    }
    if (!xml_char(cp)) {
      out += kReplacement;
    } else {
      // Tab, line feed and carriage return go out as references because an XML parser turns the
      // raw characters in an attribute into spaces, which would lose the line breaks of a stored
      // text.
      switch (cp) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;
        case '\n': out += "&#10;"; break;
        case '\r': out += "&#13;"; break;
        default: out.append(text.substr(i, len));
      }
    }
    i += len;
  }
  return out;
}

std::string document_value(const Map& value) { return xml_attribute_text(value_text(value)); }

// The stored type matters: the number 0 gives "False", but the text "0" and null give "True",
// because only booleans and numbers are compared with zero.
std::string document_flag(const Map& value) {
  bool zero = (value.is_boolean() && !value.get<bool>()) ||
              (value.is_number_integer() && value.get<long long>() == 0) ||
              (value.is_number_unsigned() && value.get<unsigned long long>() == 0) ||
              (value.is_number_float() && value.get<double>() == 0.0);
  return zero ? "False" : "True";
}

std::string stamp_from_milliseconds(const Map& milliseconds, std::string_view offset) {
  if (!milliseconds.is_number() || milliseconds.is_boolean())
    throw Error("a time in milliseconds is not a number: " + milliseconds.dump());
  // floor rather than a plain cast, so that times before 1970 round down: -1500.0 ms gives -2
  // seconds, where truncation would give -1.
  double seconds = std::floor(milliseconds.get<double>() / 1000.0);
  if (milliseconds.is_number_integer()) {
    // Integers are divided as integers and corrected for a negative remainder: -1500 / 1000 is -1
    // with remainder -500, so 1 is taken off and the result is -2, as floor gives. 1500 gives 1
    // with no correction.
    long long ms = milliseconds.get<long long>();
    seconds = static_cast<double>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  }
  std::time_t when = static_cast<std::time_t>(seconds);
  std::tm t{};
  if (!std::isfinite(seconds) || !::localtime_r(&when, &t))
    throw Error("a time in milliseconds is out of range: " + milliseconds.dump());
  return stamp(t, offset);
}

// No zone conversion takes place: "2024-03-05 07:08:09" with the offset "+02:00" becomes
// "2024-03-05T07:08:09+02:00", so the offset must belong to the zone the text was stored in.
std::string stamp_from_local_text(const Map& text, std::string_view offset) {
  if (!text.is_string()) throw Error("time data " + text.dump() + " is not a text");
  return stamp(parse_date_time(text.get<std::string>(), "%Y-%m-%d %H:%M:%S"), offset);
}

std::string object_result_record(const Map& result, std::string_view offset) {
  std::string out = "<Record";
  attr(out, "ObjectType", document_value(column(result, "ObjectType")));
  attr(out, "ObjectName", document_value(column(result, "ObjectName")));
  // BackupAt holds milliseconds, while object_record reads its BackupDate as local text; both end
  // up as a BackupTime of the same form.
  attr(out, "BackupTime", stamp_from_milliseconds(column(result, "BackupAt"), offset));
  attr(out, "IsSuccess", document_flag(column(result, "IsSuccess")));
  attr(out, "ObjectStatus", document_value(column(result, "ObjectStatus")));
  attr(out, "BackupObjectResultKey", document_value(column(result, "BackupObjectResultKey")));
  return out + " />";
}

std::string object_record(const Map& object, const Map& files, std::string_view offset) {
  std::string time = stamp_from_local_text(column(object, "BackupDate"), offset);
  std::string file_text;
  // An empty list leaves file_text empty, and the container element is still written around it.
  for (const Map& file : files) {
    file_text += "<Record";
    attr(file_text, "FileName", document_value(column(file, "FileName")));
    attr(file_text, "Exist", document_flag(column(file, "Exist")));
    file_text += " />";
  }
  std::string out = "<Record";
  attr(out, "DestinationId", document_value(column(object, "DestinationId")));
  attr(out, "ObjectType", document_value(column(object, "ObjectType")));
  attr(out, "ObjectName", document_value(column(object, "ObjectName")));
  attr(out, "BackupTime", time);
  attr(out, "IsSuccess", document_flag(column(object, "IsSuccess")));
  attr(out, "Folder", document_value(column(object, "Folder")));
  attr(out, "Size", document_value(column(object, "Size")));
  attr(out, "ArchiveSize", document_value(column(object, "ArchiveSize")));
  attr(out, "BackupObjectKey", document_value(column(object, "BackupObjectKey")));
  return out + "><BackupObjectFileRecords>" + file_text + "</BackupObjectFileRecords></Record>";
}

std::string log_record(const Map& log, const Map& params, std::string_view offset) {
  std::string time = stamp_from_local_text(column(log, "CreatedDate"), offset);
  std::string param_text;
  for (const Map& param : params) {
    param_text += "<Record";
    attr(param_text, "ParamName", document_value(column(param, "ParamName")));
    attr(param_text, "ParamValue", document_value(column(param, "ParamValue")));
    param_text += " />";
  }
  std::string out = "<Record";
  attr(out, "ActionType", document_value(column(log, "ActionType")));
  attr(out, "CreatedTime", time);
  attr(out, "Severity", document_value(column(log, "Severity")));
  attr(out, "BackupLogKey", document_value(column(log, "BackupLogKey")));
  // The parameter records are finished elements; escaping them again here would turn their tags
  // into plain text.
  return out + "><BackupLogParamRecords>" + param_text + "</BackupLogParamRecords></Record>";
}

std::string backup_document(const Map& backup, std::string_view results, std::string_view objects,
                            std::string_view logs, const std::string& now_text) {
  const Map& type = column(backup, "BackupType");
  // The document carries the numeric code of the type, not its name.
  long long type_code = whole_number(BACKUP_TYPES[text_of(type, "BackupType")]);
  // A closed backup keeps the end it was closed with; an open one ends now.
  const Map* end = backup.contains("EndTime") ? &backup.at("EndTime") : nullptr;
  // EndTime is the one column that may be absent: a missing, null, non-text or empty value is
  // treated as a backup still open.
  std::string end_text = end && end->is_string() && !end->get<std::string>().empty()
                             ? xml_attribute_text(end->get<std::string>())
                             : xml_attribute_text(now_text);
  std::string out = "<Backup";
  attr(out, "xmlns:xsi", "http://www.w3.org/2001/XMLSchema-instance");
  attr(out, "xmlns:xsd", "http://www.w3.org/2001/XMLSchema");
  attr(out, "xmlns:korvex", kBackupDocumentNamespace);
  attr(out, "BackupId", document_value(column(backup, "Id")));
  attr(out, "JobId", document_value(column(backup, "JobId")));
  attr(out, "BackupType", std::to_string(type_code));
  attr(out, "IsSuccess", document_flag(column(backup, "IsSuccess")));
  attr(out, "Size", document_value(column(backup, "Size")));
  attr(out, "ArchiveSize", document_value(column(backup, "ArchiveSize")));
  attr(out, "StartTime", document_value(column(backup, "StartTime")));
  attr(out, "EndTime", end_text);
  attr(out, "MessageId", document_value(column(backup, "MessageId")));
  attr(out, "BackupStatus", document_value(column(backup, "BackupStatus")));
  attr(out, "BackupKey", document_value(column(backup, "BackupKey")));
  attr(out, "Mode", "1");
  attr(out, "JobCredentialsId", document_value(column(backup, "JobCredentialsId")));
  out += ">";
  out += "<BackupObjectResultRecords>";
  // The three lists go in as they are, since their attribute values were escaped when the records
  // were built. An empty list still leaves its container in place.
  out += results;
  out += "</BackupObjectResultRecords><BackupObjectRecords>";
  out += objects;
  out += "</BackupObjectRecords><BackupLogRecords>";
  out += logs;
  out += "</BackupLogRecords></Backup>";
  return out;
}

}  // namespace korvex
