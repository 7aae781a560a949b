// Owners for the OpenSSL handles of the host tool, which makes keys and
// signs packages; the device programs do not link OpenSSL.
#pragma once

#include <memory>

#include <openssl/evp.h>

namespace vorn::upgrader::utils {

struct EvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, EvpMdCtxFree>;

struct EvpPkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using EvpPkey = std::unique_ptr<EVP_PKEY, EvpPkeyFree>;

}  // namespace vorn::upgrader::utils
