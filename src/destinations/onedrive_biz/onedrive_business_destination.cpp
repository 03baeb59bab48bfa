#include "destinations/onedrive_biz/onedrive_business_destination.h"

#include <utility>

namespace korvex {

OneDriveBusinessDestination::OneDriveBusinessDestination(const DestinationParams& params, TokenRefresher refresher,
                                                         DriveRetryRules rules)
    : OneDriveDestination(params, std::move(refresher), std::move(rules)) {}

}  // namespace korvex
