#include "nft_guard_linux.h"

#include <nftables/libnftables.h>

#include <mutex>

namespace platform {

namespace {

struct Held {
  std::mutex mu;
  nft_ctx* ctx = nullptr;  // open while the table is held
};
Held& held = *new Held;

// Runs one batch of commands; "" or nft's own message.
std::string run(nft_ctx* ctx, const std::string& commands) {
  if (nft_run_cmd_from_buffer(ctx, commands.c_str()) == 0) return "";
  const char* text = nft_ctx_get_error_buffer(ctx);
  std::string why = text && *text ? text : "nftables refused the guard";
  while (!why.empty() && why.back() == '\n') why.pop_back();
  return why;
}

}  // namespace

std::string holdGuard(const GuardSetup& setup) {
  std::string err;
  std::string ruleset = guardRuleset(setup, err);
  if (ruleset.empty()) return err;
  std::lock_guard lock(held.mu);
  bool replacing = held.ctx != nullptr;
  if (!held.ctx) {
    held.ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (!held.ctx) return "guard: libnftables cannot be loaded";
    nft_ctx_buffer_output(held.ctx);
    nft_ctx_buffer_error(held.ctx);
  }
  // One batch: the old table goes only together with the new one's coming.
  std::string batch =
      (replacing ? std::string("delete table inet ") + guardTable + "\n" : std::string()) + ruleset;
  if (err = run(held.ctx, batch); err.empty()) return "";
  if (!replacing) {
    nft_ctx_free(held.ctx);
    held.ctx = nullptr;
  }
  return "guard: " + err;
}

void releaseGuard() {
  std::lock_guard lock(held.mu);
  if (!held.ctx) return;
  // Closing the context would delete the table too; deleting it first makes
  // the end immediate and seen in the context's own errors.
  (void)run(held.ctx, std::string("delete table inet ") + guardTable + "\n");
  nft_ctx_free(held.ctx);
  held.ctx = nullptr;
}

bool holdsGuard() {
  std::lock_guard lock(held.mu);
  return held.ctx != nullptr;
}

}  // namespace platform
