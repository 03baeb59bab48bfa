// The Azure Blob destination refuses an https endpoint whose certificate it
// cannot verify (no StorageCaFile names its issuer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "destinations/azure_sink/azure_destination.h"
#include "support/services.h"
#include "support/test_env.h"

namespace korvex::test {
namespace {

TEST(AzureTls, AnUntrustedCertificateIsRefused) {
  prepare_app_dir(true);
  std::ofstream(std::getenv("KORVEX_CONF"), std::ios::app)
      << "AzureBlobEndpoint=" << service_fact("AZURITE_HTTPS_ENDPOINT") << "\n";
  AzureDestination d({{"DestinationPath", "tls"},
                      {"ContainerName", "kx-tls"},
                      {"AccountName", service_fact("AZURITE_ACCOUNT")},
                      {"AccountKey", service_fact("AZURITE_KEY")}});
  const auto error = error_of([&] { d.connect(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->find("Azure Create Container 'kx-tls' failed: SSL certificate problem: self-signed certificate"), 0u)
      << *error;
}

}  // namespace
}  // namespace korvex::test
