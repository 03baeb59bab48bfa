// S3 and Azure listing replies: the input is every page a loopback stand-in
// serves, so the drivers' listing loops read it (and follow the markers it
// names until one repeats). A list of bare names or a clear Error.
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "destinations/azure_sink/azure_destination.h"
#include "destinations/paged_listing_server.h"
#include "destinations/s3_sink/amazon_destination.h"
#include "fuzz/fuzz_support.h"

using namespace korvex::fuzz;

namespace {

korvex::test::PagedListingServer& server() {
  static korvex::test::PagedListingServer* const instance = [] {
    root();
    static korvex::test::PagedListingServer s;
    std::ofstream(root() + "korvex.conf", std::ios::app)
        << "S3Endpoint=http://127.0.0.1:" << s.port() << "\nAzureBlobEndpoint=http://127.0.0.1:" << s.port()
        << "/acct\n";
    return &s;
  }();
  return *instance;
}

void check_names(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    check(!name.empty(), "an empty name was listed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  server().serve([page = input_text(data, size)](const std::string&) { return page; });
  korvex::TransferTuning tuning;
  tuning.max_listing_pages = 50;
  korvex::AmazonDestination s3({{"AccessKey", "AKID"}, {"SecretKey", "Secret"}, {"DestinationPath", "p/"},
                                {"BucketName", "b"}},
                               tuning);
  succeeds_or_fails_clearly([&] {
    s3.connect();
    check_names(s3.get_file_names_placed_at_destination());
  });
  korvex::AzureDestination azure({{"DestinationPath", "p/"}, {"ContainerName", "c"}, {"AccountName", "acct"},
                                  {"AccountKey", "a2V5"}},
                                 tuning);
  succeeds_or_fails_clearly([&] {
    azure.connect();
    check_names(azure.get_file_names_placed_at_destination());
  });
  root();  // trims the log
  return 0;
}
