/*
 * Turns requests and notifications into proto2 bytes and back. Both request encoders end in
 * EncodeRequest, which takes its size from RequestSize, so a field added to one must be added to
 * the other. Decoding resets the message and then fills it: a notification through MessageSink,
 * which DecodeNotification drives, a request through a callback handed to Walk.
 */
#include "dfproto/wire.h"

#include <cstddef>
#include <cstdint>
#include <utility>

#include "dfproto/decoding.h"

namespace tolvane::dfproto {
namespace {

using decoding::AppendBytesField;
using decoding::AppendVarint;
using decoding::BytesFieldSize;

// ---- Writing.

// The one request encoder, its buffer taken at its final size first.
Result<std::string> EncodeRequest(std::string_view command,
                                  const std::vector<std::string>& arguments,
                                  std::string_view unrecognized) {
  const size_t size = RequestSize(command, arguments) + unrecognized.size();
  std::string out;
  // The size covers every append below, so running out of memory surfaces here as an error, before
  // anything is written.
  if (Error err = decoding::Reserve(&out, size)) return {{}, err};
  AppendBytesField(&out, '\x0a', command);
  for (const std::string& arg : arguments) AppendBytesField(&out, '\x12', arg);
  out.append(unrecognized);
  return {std::move(out), {}};
}

// ---- Decoding into a message.

// The sink that stores what DecodeNotification reads into a notification.
class MessageSink {
 public:
  explicit MessageSink(CoreTextNotification* m) : m_(m) {}

  std::string* Unrecognized() { return &m_->XXX_unrecognized; }
  std::string* BeginFragment() {
    // Taken anew for each fragment, since growing the list may move the earlier ones; Text and
    // Color write through it.
    fragment_ = &m_->Fragments.emplace_back();
    return &fragment_->XXX_unrecognized;
  }
  void Text(std::string_view text) { decoding::Store(&fragment_->Text, text); }
  void Color(CoreTextFragment_Color color) { fragment_->Color = color; }
  Error EndFragment(const decoding::FragmentRead&) { return {}; }

 private:
  CoreTextNotification* m_;
  CoreTextFragment* fragment_ = nullptr;
};

}  // namespace

size_t RequestSize(std::string_view command, const std::vector<std::string>& arguments) {
  // Command "ls" with argument "a" gives 4 + 3 = 7: a tag byte, a length byte and the payload for
  // each.
  size_t size = BytesFieldSize(command.size());
  for (const std::string& arg : arguments) size += BytesFieldSize(arg.size());
  return size;
}

Result<std::string> Marshal(const CoreRunCommandRequest& m) {
  // Only an absent command is refused; an empty one is encoded with length 0.
  if (!m.Command) return {{}, decoding::RequiredNotSet("Command")};
  return EncodeRequest(*m.Command, m.Arguments, m.XXX_unrecognized);
}

Result<std::string> MarshalRequest(std::string_view command,
                                   const std::vector<std::string>& arguments) {
  return EncodeRequest(command, arguments, {});
}

Error Unmarshal(std::string_view data, CoreTextNotification* m) {
  m->Reset();
  MessageSink sink(m);
  return decoding::DecodeNotification(data, sink);
}

Error Unmarshal(std::string_view data, CoreRunCommandRequest* m) {
  m->Reset();
  return decoding::Walk(
      data, decoding::kRequest,
      [m](uint32_t number, const decoding::Value& v) {
        // Any number but 1 lands in Arguments, so a further field in kRequest would need its own
        // case.
        return number == 1 ? decoding::Store(&m->Command, v.bytes)
                           : decoding::Add(&m->Arguments, v.bytes);
      },
      &m->XXX_unrecognized);
}

std::string MarshalPartial(const CoreTextNotification& m) {
  std::string out;
  std::string body;
  for (const CoreTextFragment& f : m.Fragments) {
    // The fragment is built aside because its length precedes it: text "hi" with colour 4 makes 6
    // bytes, written after 0a 06.
    body.clear();
    if (f.Text) AppendBytesField(&body, '\x0a', *f.Text);
    if (f.Color) {
      body.push_back('\x10');
      // An int32 is written sign-extended to 64 bits, as proto2 does.
      AppendVarint(&body, static_cast<uint64_t>(static_cast<int64_t>(*f.Color)));
    }
    body.append(f.XXX_unrecognized);
    AppendBytesField(&out, '\x0a', body);
  }
  out.append(m.XXX_unrecognized);
  return out;
}

}  // namespace tolvane::dfproto
