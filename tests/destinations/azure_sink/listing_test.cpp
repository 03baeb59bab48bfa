// Azure listings whose markers never end: a marker named again, or more pages
// than one listing may take, end the listing with a clear error.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "../paged_listing_server.h"
#include "destinations/azure_sink/azure_destination.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

std::string page(const std::string& blob, const std::string& next) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><EnumerationResults><Blobs><Blob><Name>" + blob +
         "</Name></Blob></Blobs><NextMarker>" + next + "</NextMarker></EnumerationResults>";
}

TEST(AzureListing, MarkersThatCycleOrNeverEndAreAClearError) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> pages;
    std::vector<std::string> asked;
    std::string error;
  };
  const Case cases[] = {
      {"A, B, A", [](const std::string& m) { return page(m + ".zip", m == "A" ? "B" : "A"); }, {"", "A", "B"},
       "Azure List Blobs of 'c' failed: the service named the marker of an earlier page again"},
      {"always a new marker", [](const std::string& m) { return page("k", m + "x"); }, {"", "x", "xx", "xxx"},
       "Azure List Blobs of 'c' failed: the listing has more than 4 pages"},
  };
  prepare_app_dir(true);
  PagedListingServer server;
  std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
      << "AzureBlobEndpoint=http://127.0.0.1:" << server.port() << "/acct\n";
  for (const Case& c : cases) {
    server.serve(c.pages);
    TransferTuning tuning;
    tuning.max_listing_pages = 4;
    AzureDestination d({{"DestinationPath", ""}, {"ContainerName", "c"}, {"AccountName", "acct"},
                        {"AccountKey", "a2V5"}},
                       tuning);
    d.connect();
    EXPECT_EQ(error_of([&] { d.get_file_names_placed_at_destination(); }), c.error) << c.name;
    EXPECT_EQ(server.markers(), c.asked) << c.name;
  }
}

}  // namespace
}  // namespace korvex::test
