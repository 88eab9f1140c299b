// The error that a call returns for the server's verdict: the fixed value of
// its result code, and, for every call but RunCommand, that value under the
// call's name with the text that the server wrote during the call. Internal
// to the library: programs ask ServerError and ServerErrorCode
// (tolvane/server_errors.h).
#ifndef TOLVANE_CLIENT_SERVER_VERDICT_H_
#define TOLVANE_CLIENT_SERVER_VERDICT_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane/error.h"
#include "tolvane/text_sink.h"

namespace tolvane {

// No error for CR_OK; ServerError(code) for a listed code; for any other, a
// new error "rpc call failed with unknown result code N" of kind kServer
// with its code. May throw std::bad_alloc for that text alone.
Error Verdict(int32_t code);

// "NAME: VERDICT", or "NAME: VERDICT: TEXT" when `text` is not empty: of
// kind kServer with the verdict's code, so that ServerErrorCode answers for
// it. May throw std::bad_alloc.
Error NamedVerdict(std::string_view name, const Error& verdict, std::string_view text);

// The sink of a plain form: the call's text as its verdict shows it, each
// run of line breaks inside it as "; ", those at its start and end dropped,
// cut at kMaxText bytes on a UTF-8 boundary and then "...". It keeps no more
// than that, however much the server writes. Every fragment also goes on to
// `next`, when given, whose errors are the call's.
class VerdictText final : public TextSink {
 public:
  static constexpr size_t kMaxText = 1024;

  explicit VerdictText(TextSink* next = nullptr) : next_(next) {}

  Error Text(std::string_view text, std::optional<Color> color) override;
  Error Flush() override { return next_ != nullptr ? next_->Flush() : Error(); }

  // The text kept, "..." at its end when it was cut.
  std::string_view text() const { return std::string_view(kept_, size_); }

 private:
  TextSink* next_;
  // Room for the text's limit, one byte past it (to find the character that
  // the limit splits) and the "..." that then takes its place.
  char kept_[kMaxText + 4];
  size_t size_ = 0;
  bool line_break_ = false;  // a run of line breaks came after the text kept
  bool cut_ = false;
};

}  // namespace tolvane

#endif  // TOLVANE_CLIENT_SERVER_VERDICT_H_
