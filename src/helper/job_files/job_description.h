// Readers of the job description, the XML text a job carries in JobInfo.
#pragma once

#include <string>
#include <vector>

#include "definitions/values.h"

namespace korvex {

// The Database names under <root>/DatabaseBackupInfo/Databases of a job
// description, in document order, empty ones skipped. Read through the one
// reader of received XML (helper/received_xml.h); its failures name the
// "job description". A value that is not text fails too.
std::vector<std::string> get_databases(const Map& job_info_param);

// The archive password of a job description: the Password attribute of its
// last <root>/CompressionInfo when that section's IsEncryptionEnabled is true,
// else "". Fails like get_databases.
std::string get_archive_password(const Map& job_info_param);

}  // namespace korvex
