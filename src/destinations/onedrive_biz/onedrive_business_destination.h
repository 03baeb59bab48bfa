// OneDriveBusinessDestination: the destination class of OneDrive for
// Business (type 7). A work or school OneDrive speaks the same Microsoft
// Graph v1.0 as a personal one, so this is the OneDrive driver under its own
// type and display name ("One Drive for Business"), with its token from the
// web service as for type 6.
#pragma once

#include "destinations/onedrive_sink/onedrive_destination.h"

namespace korvex {

class OneDriveBusinessDestination : public OneDriveDestination {
 public:
  // As OneDriveDestination's; DestinationType names the type (7).
  explicit OneDriveBusinessDestination(const DestinationParams& params, TokenRefresher refresher = {},
                                       DriveRetryRules rules = {});
};

}  // namespace korvex
