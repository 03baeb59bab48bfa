// The backup document: one XML text carrying a whole backup run (object
// results, objects with their files, log records with their values). Pure
// functions over stored rows; JobLog reads the rows and uploads the text.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "definitions/values.h"

namespace korvex {

// Namespace bound to the document's own prefix; the same in every document.
inline constexpr const char* kBackupDocumentNamespace = "urn:korvex:agent:backup-record";

// Text for a double-quoted attribute: & < > " as entities, tab, line feed and
// carriage return as character references. Bytes that are not UTF-8 and
// characters XML 1.0 cannot hold (other controls, U+FFFE, U+FFFF) become
// U+FFFD, so odd bytes in stored text never make the document unreadable.
std::string xml_attribute_text(std::string_view text);

// A stored value as attribute text: "None" for null, "True"/"False" for
// booleans, numbers in decimal, text as is; escaped.
std::string document_value(const Map& value);
// "False" when the value equals 0 (0, 0.0, false), "True" for anything else.
std::string document_flag(const Map& value);

// "YYYY-MM-DDTHH:MM:SS" + offset for a point given in milliseconds since the
// epoch (local time, the fraction of the second dropped). Fails for a value
// that is not a number.
std::string stamp_from_milliseconds(const Map& milliseconds, std::string_view offset);
// The same form for a stored local time "%Y-%m-%d %H:%M:%S". Fails for text
// in another form or a date that does not exist.
std::string stamp_from_local_text(const Map& text, std::string_view offset);

// One Record of BackupObjectResultRecords, from a BackupObjectResult row.
std::string object_result_record(const Map& result, std::string_view offset);
// One Record of BackupObjectRecords with its file records, from a
// BackupObject row and its BackupObjectFile rows (a list).
std::string object_record(const Map& object, const Map& files, std::string_view offset);
// One Record of BackupLogRecords with its values, from a BackupLog row and
// its BackupLogParam rows (a list).
std::string log_record(const Map& log, const Map& params, std::string_view offset);

// The whole document around the three list texts (already escaped). `backup`
// is the row get_backup_by_id yields; its type name must be a BACKUP_TYPES
// key. EndTime is the row's own when the backup has ended, else `now_text`.
std::string backup_document(const Map& backup, std::string_view results, std::string_view objects,
                            std::string_view logs, const std::string& now_text);

}  // namespace korvex
