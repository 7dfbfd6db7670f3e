#include "files/blob_store.h"

namespace pelmar::files {

Result<std::unique_ptr<blobStore>> newS3Store(const s3Settings& s) {
  if (s.endpoint.empty() || s.bucket.empty()) return failure("для S3 нужны s3.endpoint и s3.bucket");
  return failure("S3 " + s.endpoint + ": not built yet");
}

}  // namespace pelmar::files
