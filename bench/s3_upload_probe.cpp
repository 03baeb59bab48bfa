// Uploads one file through AmazonDestination, for the benchmark:
//   s3_upload_probe <local dir/> <file name> <bucket> <folder>
// The access key and the secret key come on standard input, one a line; the
// endpoint and region from the settings file of KORVEX_CONF (S3Endpoint,
// S3Region), the application root from KORVEX_ROOT.
#include <iostream>
#include <string>

#include "destinations/s3_sink/amazon_destination.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: s3_upload_probe <local dir/> <file name> <bucket> <folder>  (keys on stdin)\n";
    return 2;
  }
  std::string access_key;
  std::string secret_key;
  if (!std::getline(std::cin, access_key) || !std::getline(std::cin, secret_key)) {
    std::cerr << "the access key and the secret key are read from standard input\n";
    return 2;
  }
  try {
    korvex::AmazonDestination destination(
        {{"AccessKey", access_key}, {"SecretKey", secret_key}, {"DestinationPath", argv[4]}, {"BucketName", argv[3]}});
    destination.connect();
    destination.send_backup_to_destination(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
