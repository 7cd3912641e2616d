// The libnftables functions the leak guard calls, loaded at the guard's first
// raise: a client that never raises it (mode "proxy", or no rights) never maps
// the library. Without it the context cannot be made and the raise fails.
#include <nftables/libnftables.h>

#include "on_demand_linux.h"

namespace {

const OnDemandLibrary& nftablesLibrary() {
  static const OnDemandLibrary library("libnftables.so.1");
  return library;
}

}  // namespace

KORVO_ON_DEMAND(nftablesLibrary, nft_ctx*, nft_ctx_new, (uint32_t flags), (flags), nullptr)
KORVO_ON_DEMAND_VOID(nftablesLibrary, nft_ctx_free, (nft_ctx * ctx), (ctx))
KORVO_ON_DEMAND(nftablesLibrary, int, nft_ctx_buffer_output, (nft_ctx * ctx), (ctx), -1)
KORVO_ON_DEMAND(nftablesLibrary, int, nft_ctx_buffer_error, (nft_ctx * ctx), (ctx), -1)
KORVO_ON_DEMAND(nftablesLibrary, const char*, nft_ctx_get_error_buffer, (nft_ctx * ctx), (ctx),
                nullptr)
KORVO_ON_DEMAND(nftablesLibrary, int, nft_run_cmd_from_buffer, (nft_ctx * nft, const char* buf),
                (nft, buf), -1)
