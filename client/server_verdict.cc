/*
 * Builds the errors for the server's verdicts and collects the text shown with them. Verdict picks
 * the error, VerdictText gathers the text fragment by fragment, and NamedVerdict joins a verdict
 * and a text under a name.
 */
#include "client/server_verdict.h"

#include <cstring>
#include <string>

#include "tolvane/server_errors.h"

namespace tolvane {

Error Verdict(int32_t code) {
  if (code == CR_OK) return {};
  if (Error err = ServerError(code)) return err;
  return Error::New("rpc call failed with unknown result code " + std::to_string(code),
                    Error::Kind::kServer, code);
}

Error NamedVerdict(std::string_view name, const Error& verdict, std::string_view text) {
  std::string named(name);
  named.append(": ").append(verdict.text());
  if (!text.empty()) named.append(": ").append(text);
  return Error::New(std::move(named), Error::Kind::kServer, verdict.code());
}

Error VerdictText::Text(std::string_view text, std::optional<Color> color) {
  const auto keep_byte = [this](char c) {
    kept_[size_++] = c;
    if (size_ <= kMaxText) return;
    // Cut before the character that the limit splits: no byte of it is a
    // continuation byte (10xxxxxx) left at the cut.
    size_t keep = kMaxText;
    while (keep > 0 && (static_cast<unsigned char>(kept_[keep]) & 0xC0) == 0x80) --keep;
    // keep is at most 1024, so the text with its dots takes at most 1027 of the 1028 bytes in
    // kept_.
    std::memcpy(kept_ + keep, "...", 3);
    size_ = keep + 3;
    cut_ = true;
  };
  for (size_t i = 0; i < text.size() && !cut_; ++i) {
    const char c = text[i];
    if (c == '\n' || c == '\r') {
      // The break is only noted here: "; " is written once another character follows, perhaps in a
      // later fragment, so breaks at the end leave nothing.
      line_break_ = size_ > 0;
      continue;
    }
    if (line_break_) {
      keep_byte(';');
      if (!cut_) keep_byte(' ');
      line_break_ = false;
      if (cut_) break;
    }
    keep_byte(c);
  }
  // The whole fragment goes on, even after the cut.
  return next_ != nullptr ? next_->Text(text, color) : Error();
}

}  // namespace tolvane
