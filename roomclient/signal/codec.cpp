/*
 * Converts signalling messages between protobuf objects and their binary, JSON and log-text forms.
 * Outgoing messages are checked for bad UTF-8 and then serialized; incoming binary data is parsed
 * and then searched for known fields the parser could not use, while incoming JSON goes through
 * protobuf's own JSON parser. Log text comes from one shared printer with special printers
 * registered for secret fields. The candidate init is handled apart with nlohmann::json, because
 * it travels as a JSON string inside a protobuf field.
 */
#include "roomclient/signal/codec.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "common/secret.h"
#include "rtc/sdp/sdp.h"

namespace tavrin::roomclient {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    uint32_t cp;
    // The lead byte gives the count n of continuation bytes and the top bits of the code point. A
    // stray continuation byte such as 0x80, or a byte from 0xF8 up, matches no pattern and is
    // rejected.
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the loop, which reads p[1] to p[n]: a sequence cut off by the end of the
    // string is rejected, not read past.
    if (end - p < n + 1) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. For E2 82 AC, cp starts as 0x2, becomes 0x82 and
      // ends as 0x20AC.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms: C0 AF decodes to 0x2F, which fits in one byte, so n == 1 with cp below 0x80
    // is refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000)) return false;
    // Four-byte sequences can reach 0x1FFFFF, so the upper bound needs its own test. ED A0 80
    // decodes to 0xD800, a surrogate.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

// Finds the first string field (at any depth, in maps too) that holds invalid UTF-8.
const FieldDescriptor* FindInvalidUTF8(const Message& m) {
  const Reflection* r = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so the recursion follows the submessages actually
  // present and ends with them.
  r->ListFields(m, &fields);
  std::string scratch;
  for (const FieldDescriptor* f : fields) {
    if (f->type() == FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (!ValidUTF8(r->GetRepeatedStringReference(m, f, i, &scratch))) return f;
        }
      } else if (!ValidUTF8(r->GetStringReference(m, f, &scratch))) {
        return f;
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Maps come this way too: reflection shows a map as a repeated message of key/value entries,
      // so string keys and values are checked as fields of the entry.
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(m, f); ++i) {
          if (const auto* bad = FindInvalidUTF8(r->GetRepeatedMessage(m, f, i))) return bad;
        }
      } else if (const auto* bad = FindInvalidUTF8(r->GetMessage(m, f))) {
        return bad;
      }
    }
  }
  return nullptr;
}

// Checks UTF-8 itself because the C++ serializer does not return false for a bad string field. The
// error names the field, not its value.
Result<std::string> Encode(const Message& m) {
  if (const FieldDescriptor* bad = FindInvalidUTF8(m)) {
    return Error("proto: field " + bad->full_name() + " contains invalid UTF-8");
  }
  std::string out;
  if (!m.SerializeToString(&out)) return Error("proto: cannot encode " + m.GetTypeName());
  return out;
}

// The binary parser keeps a known field that arrives with the wrong wire type as an unknown
// field; the wire format is broken then, so treat it as a decode error.
bool HasMistypedKnownField(const Message& m) {
  const Reflection* r = m.GetReflection();
  const Descriptor* d = m.GetDescriptor();
  const auto& unknown = r->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    // A number the schema does not declare is let through. A declared number found here means the
    // parser could not use the value, for example a string field sent as a varint.
    if (d->FindFieldByNumber(unknown.field(i).number()) != nullptr) return true;
  }
  // Each submessage keeps its own set of unknown fields, so the nested messages have to be
  // searched as well.
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      for (int i = 0; i < r->FieldSize(m, f); ++i) {
        if (HasMistypedKnownField(r->GetRepeatedMessage(m, f, i))) return true;
      }
    } else if (HasMistypedKnownField(r->GetMessage(m, f))) {
      return true;
    }
  }
  return false;
}

Error DecodeBinary(std::string_view data, Message* out) {
  // ParseFromArray takes the length as an int; without this check the cast below would change a
  // larger size.
  if (data.size() > static_cast<size_t>(INT32_MAX)) {
    return Error("proto: cannot parse " + out->GetTypeName() + ": message too large");
  }
  // Parsing clears `out` first, so nothing from an earlier use of the message remains.
  if (!out->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Error("proto: cannot parse invalid wire-format data for " + out->GetTypeName());
  }
  if (HasMistypedKnownField(*out)) {
    return Error("proto: cannot parse invalid wire-format data for " + out->GetTypeName() +
                 ": wrong wire type");
  }
  return Error();
}

Error DecodeJSON(std::string_view text, Message* out) {
  google::protobuf::util::JsonParseOptions options;
  // Same as the library's default, but the rule that unknown members are rejected rests on it.
  options.ignore_unknown_fields = false;
  auto status = google::protobuf::util::JsonStringToMessage(
      google::protobuf::StringPiece(text.data(), text.size()), out, options);
  if (!status.ok()) {
    return Error("proto: syntax error in " + out->GetTypeName() +
                 " JSON: " + std::string(status.message()));
  }
  return Error();
}

}  // namespace

Result<std::string> EncodeSignalRequest(const pb::SignalRequest& request) {
  return Encode(request);
}
Result<std::string> EncodeDataPacket(const pb::DataPacket& packet) {
  return Encode(packet);
}

Error DecodeSignalResponseBinary(std::string_view data, pb::SignalResponse* out) {
  return DecodeBinary(data, out);
}
Error DecodeSignalResponseJSON(std::string_view text, pb::SignalResponse* out) {
  return DecodeJSON(text, out);
}
Error DecodeDataPacketBinary(std::string_view data, pb::DataPacket* out) {
  return DecodeBinary(data, out);
}
Error DecodeDataPacketJSON(std::string_view text, pb::DataPacket* out) {
  return DecodeJSON(text, out);
}
Error DecodeRegionSettingsJSON(std::string_view text, pb::RegionSettings* out) {
  return DecodeJSON(text, out);
}

namespace {

using google::protobuf::TextFormat;

// Prints a string field as "[REDACTED]".
class RedactedPrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& /*value*/,
                   TextFormat::BaseTextGenerator* generator) const override {
    // Goes through the base printer so that the replacement is quoted like an ordinary string.
    FastFieldValuePrinter::PrintString(Secret::kRedacted, generator);
  }
};

// Prints SDP text without its ICE passwords.
class SDPPrinter : public TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& value,
                   TextFormat::BaseTextGenerator* generator) const override {
    // Redaction works on the raw SDP with its real line breaks; the base printer escapes them
    // afterwards.
    FastFieldValuePrinter::PrintString(rtc::sdp::RedactIcePwd(value), generator);
  }
};

// Built on the first call, which C++ makes thread-safe for a local static, and never deleted, so
// it stays usable while other statics are destroyed at exit.
const TextFormat::Printer& OneLinePrinter() {
  static const TextFormat::Printer* const printer = [] {
    auto* p = new TextFormat::Printer();
    p->SetSingleLineMode(true);
    p->SetExpandAny(true);
    // Printers are registered by field descriptor, so a field is redacted at whatever depth its
    // message is nested. A new secret field must be added here, or it is printed in full.
    for (const FieldDescriptor* secret : {
             pb::ICEServer::descriptor()->FindFieldByName("credential"),
             pb::Room::descriptor()->FindFieldByName("turn_password"),
             pb::SignalResponse::descriptor()->FindFieldByName("refresh_token"),
         }) {
      // The printer takes ownership of each registered object, so every field needs an instance of
      // its own.
      p->RegisterFieldValuePrinter(secret, new RedactedPrinter());
    }
    p->RegisterFieldValuePrinter(pb::SessionDescription::descriptor()->FindFieldByName("sdp"),
                                 new SDPPrinter());
    return p;
  }();
  return *printer;
}

}  // namespace

std::string MessageText(const Message& message) {
  std::string text;
  OneLinePrinter().PrintToString(message, &text);
  // Single-line mode leaves a blank after the last field.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string EnumValueName(const google::protobuf::EnumDescriptor* descriptor, int value) {
  // A null descriptor, or a value without an enumerator, falls through to the number: an
  // undeclared 99 gives "99".
  if (descriptor != nullptr) {
    if (const auto* v = descriptor->FindValueByNumber(value)) return v->name();
  }
  return std::to_string(value);
}

std::string CandidateInitToJSON(const ICECandidateInit& init) {
  // Built by hand to keep the member order fixed.
  auto str = [](const std::string& s) {
    // Compact output with non-ASCII text left as it is. The `replace` handler turns invalid UTF-8
    // into U+FFFD where the default would throw, so the result also passes the check in Encode.
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = "{\"candidate\":" + str(init.candidate);
  out += ",\"sdpMid\":" + (init.sdp_mid ? str(*init.sdp_mid) : std::string("null"));
  // An index of 0 is a real value and is written as 0; only an unset one becomes null.
  out += ",\"sdpMLineIndex\":" +
         (init.sdp_m_line_index ? std::to_string(*init.sdp_m_line_index) : std::string("null"));
  out += ",\"usernameFragment\":" +
         (init.username_fragment ? str(*init.username_fragment) : std::string("null"));
  out += "}";
  return out;
}

Result<ICECandidateInit> CandidateInitFromJSON(std::string_view text) {
  // With exceptions off, a syntax error yields a discarded value, which is tested next.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                           /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) {
    return Error("candidate init: malformed JSON");
  }
  ICECandidateInit init;
  // The type test guards `get`, which throws when the member is not a string.
  if (auto it = j.find("candidate"); it != j.end() && it->is_string()) {
    init.candidate = it->get<std::string>();
  }
  if (auto it = j.find("sdpMid"); it != j.end() && it->is_string()) {
    init.sdp_mid = it->get<std::string>();
  }
  if (auto it = j.find("sdpMLineIndex"); it != j.end() && it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    // Read as 64 bits before the range check, since a direct cast would turn 65536 into 0.
    // Out-of-range, negative and fractional values leave the index unset without an error.
    if (v <= 65535) init.sdp_m_line_index = static_cast<uint16_t>(v);
  }
  if (auto it = j.find("usernameFragment"); it != j.end() && it->is_string()) {
    init.username_fragment = it->get<std::string>();
  }
  return init;
}

}  // namespace tavrin::roomclient
