// The destinations of a SAVE_DESTINATION or SAVE_JOB message, read and
// checked before anything is stored, with the token information fetched for
// the drives that arrived without a token. Reading does the network work, so
// storing them later needs no network inside the store's transaction.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "definitions/values.h"

namespace korvex {

struct ReceivedDestination {
  long long destination_id = 0;
  Map name;                               // DestinationName, null when absent
  long long type = 0;                     // DestinationType
  Map settings;                           // DestinationSettings, null when absent
  std::string access_info;                // AccessInfo, as received
  std::optional<std::string> token_info;  // JSON text of a successful token reply's Data
};

struct ReceivedDestinations {
  std::vector<ReceivedDestination> entries;  // in the message's order
  std::vector<long long> ids;                // every DestinationId of the list
};

}  // namespace korvex
