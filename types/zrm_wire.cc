/*
 * Encodes runtime values and frames into big-endian bytes and decodes them back, checking every
 * read against the bytes left. The Put helpers append fixed-width numbers and length-prefixed byte
 * strings. EncodeValue writes a one-byte type tag and then that type's payload, recursing into
 * containers and into an exception's data. On the way back, a Reader walks the input, Decode
 * dispatches on the tag and reads the fields in the order the encoder wrote them, and DecodeValue
 * or DecodeFrameBody refuses input that is not used up exactly. Decoded exceptions are rebuilt
 * through RecreateException, so a class this process knows comes back as itself.
 */
#include "types/zrm_wire.h"

#include <cstring>

#include "types/zrm_errors.h"

namespace zrm::wire {
namespace {

void PutU8(std::string& out, uint8_t v) { out += static_cast<char>(v); }
// High byte first: static_cast<char> keeps only the low 8 bits, so 0x1234 appends 0x12 and then
// 0x34.
void PutU16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}
// Shifts of 24, 16, 8 and 0 put the most significant byte first, the order DecodeLength reads
// back.
void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
}
// The high word goes first, so the 8 bytes stay big-endian as a whole and Reader::U64 can read two
// U32s in that order.
void PutU64(std::string& out, uint64_t v) {
  PutU32(out, static_cast<uint32_t>(v >> 32));
  PutU32(out, static_cast<uint32_t>(v));
}
// A 4-byte size followed by the raw bytes; Reader::Bytes reads this pair back.
void PutBytes(std::string& out, std::string_view bytes) {
  PutU32(out, static_cast<uint32_t>(bytes.size()));
  out += bytes;
}

// Being [[noreturn]] lets Decode end with a call to Fail after its switch instead of a return;
// every decoding fault leaves as ZR_EProtocolError.
[[noreturn]] void Fail(const char* what) { ZR_THROW(ZR_EProtocolError(ZR_TString(what))); }

// Reads from a byte range; every read checks the bytes that remain.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : p_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  // Every read calls this before it touches p_, so p_ never moves past end_ and Remaining never
  // goes below zero.
  void Need(size_t n) const {
    if (Remaining() < n) Fail("truncated value");
  }
  uint8_t U8() {
    Need(1);
    return static_cast<uint8_t>(*p_++);
  }
  uint16_t U16() {
    Need(2);
    // Each char goes through uint8_t before the shift, so a byte of 0x80 or more is not
    // sign-extended into the high bits.
    uint16_t v =
        static_cast<uint16_t>(static_cast<uint8_t>(p_[0]) << 8 | static_cast<uint8_t>(p_[1]));
    p_ += 2;
    return v;
  }
  uint32_t U32() {
    Need(4);
    uint32_t v = DecodeLength(p_);
    p_ += 4;
    return v;
  }
  uint64_t U64() {
    // The high word is read in its own statement because within one expression the order of the
    // two U32 calls would be unspecified.
    uint64_t high = U32();
    return high << 32 | U32();
  }
  std::string_view Bytes() {
    uint32_t n = U32();
    // The length is checked against the bytes present before the view is made, so an announced
    // 0xFFFFFFFF with three bytes left fails before anything is copied or allocated.
    Need(n);
    std::string_view v(p_, n);
    p_ += n;
    return v;
  }
  /// A count of items that each take at least one byte: more than the bytes left is a fault.
  uint32_t Count() {
    uint32_t n = U32();
    // Each item needs at least its tag byte, so n items cannot fit in fewer than n bytes; a count
    // of 4 billion with a few bytes left fails here, before any loop runs.
    if (n > Remaining()) Fail("count exceeds the frame");
    return n;
  }

 private:
  const char* p_;
  const char* end_;
};

ZR_TAny Decode(Reader& in, int depth);

ZR_TAny DecodeException(Reader& in, int depth) {
  std::string_view name = in.Bytes();
  // A class name is what the receiver looks the class up by: it is never empty, and a
  // NUL byte would cut it short wherever it is used as C text.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    Fail("malformed exception class name");
  }
  std::string className(name);
  ZR_TString message(in.Bytes());
  ZR_TString file(in.Bytes());
  uint32_t line = in.U32();
  // The exception itself sits at depth; only its data value counts as one level deeper.
  ZR_TAny data = Decode(in, depth + 1);
  return ZR_TAny(RecreateException(className, message, data, file, static_cast<int>(line)));
}

ZR_TAny Decode(Reader& in, int depth) {
  // depth is 0 for the outermost value and grows by one per container, so anything at depth 65 is
  // refused before its tag is read.
  if (depth > kMaxDepth) Fail("value nested too deeply");
  // Any byte is cast to the enum; a byte that matches no case falls out of the switch to the
  // unknown-tag failure.
  auto tag = static_cast<ZR_TType>(in.U8());
  switch (tag) {
    case ZR_TType::Illegal:
      return ZR_TAny();
    case ZR_TType::Bool: {
      uint8_t b = in.U8();
      // Only 0 and 1 are accepted, so every bool has exactly one encoding.
      if (b > 1) Fail("bad bool");
      return ZR_TAny(b == 1);
    }
    case ZR_TType::UInt8:
      return ZR_TAny(in.U8());
    case ZR_TType::UInt16:
      return ZR_TAny(in.U16());
    case ZR_TType::UInt32:
      return ZR_TAny(in.U32());
    case ZR_TType::Int32:
      // The 32 bits written from the int32_t are taken back as signed, so -2 travels as 0xFFFFFFFE
      // and returns as -2.
      return ZR_TAny(static_cast<int32_t>(in.U32()));
    case ZR_TType::String:
      return ZR_TAny(ZR_TString(in.Bytes()));
    case ZR_TType::URL:
      return ZR_TAny(ZR_TURL(ZR_TString(in.Bytes())));
    case ZR_TType::Time:
      // The signed microsecond count was written as 64 unsigned bits, so a time before the epoch
      // such as -1 comes back unchanged.
      return ZR_TAny(ZR_TTime::FromMicros(static_cast<int64_t>(in.U64())));
    case ZR_TType::DataBlock: {
      std::string_view b = in.Bytes();
      return ZR_TAny(ZR_TDataBlock(std::vector<uint8_t>(b.begin(), b.end())));
    }
    case ZR_TType::List: {
      ZR_TList list;
      // The count is read once when the loop starts, and each item is decoded one level deeper.
      for (uint32_t n = in.Count(); n > 0; --n) list.Add(Decode(in, depth + 1));
      return ZR_TAny(std::move(list));
    }
    case ZR_TType::Array: {
      auto lower = static_cast<int32_t>(in.U32());
      ZR_TArray array(lower);
      uint32_t n = in.Count();
      // Summed in 64 bits so the check itself cannot wrap: a lower bound of 0x7FFFFFFF with 2
      // elements gives 2147483649, above INT32_MAX, and fails.
      if (static_cast<int64_t>(lower) + n > INT32_MAX) Fail("array bounds overflow");
      for (; n > 0; --n) array.Add(Decode(in, depth + 1));
      return ZR_TAny(array);
    }
    case ZR_TType::Dict: {
      ZR_TDict dict;
      for (uint32_t n = in.Count(); n > 0; --n) {
        std::string key(in.Bytes());
        dict.Set(key, Decode(in, depth + 1));
      }
      return ZR_TAny(std::move(dict));
    }
    case ZR_TType::Tree: {
      ZR_TTree tree;
      for (uint32_t n = in.Count(); n > 0; --n) {
        ZR_TString key(in.Bytes());
        tree.Add(key, Decode(in, depth + 1));
      }
      return ZR_TAny(std::move(tree));
    }
    case ZR_TType::UserInfo: {
      ZR_TString user(in.Bytes());
      ZR_TString domain(in.Bytes());
      return ZR_TAny(ZR_TUserInfo(user, domain));
    }
    case ZR_TType::Exception:
      return DecodeException(in, depth);
  }
  Fail("unknown type tag");
}

}  // namespace

bool IsClientHello(const char* bytes, bool* oneRequest) {
  // REQUIRES: kHelloSize readable bytes. *oneRequest is set from the flag byte even when the
  // result turns out false.
  auto flags = static_cast<uint8_t>(bytes[kHelloFlagsAt]);
  *oneRequest = (flags & kHelloOneRequest) != 0;
  // Any flag bit other than kHelloOneRequest is refused, then the bytes before and after the flag
  // byte are compared with kHello, so the flag byte is the only one allowed to differ.
  return (flags & ~kHelloOneRequest) == 0 && std::memcmp(bytes, kHello, kHelloFlagsAt) == 0 &&
         std::memcmp(bytes + kHelloFlagsAt + 1, kHello + kHelloFlagsAt + 1,
                     kHelloSize - kHelloFlagsAt - 1) == 0;
}

uint32_t DecodeLength(const char prefix[4]) {
  // The bytes are read as unsigned so that the shifts do not sign-extend a byte of 0x80 or more.
  auto b = reinterpret_cast<const uint8_t*>(prefix);
  return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
         static_cast<uint32_t>(b[2]) << 8 | b[3];
}

void EncodeValue(const ZR_TAny& value, std::string& out) {
  // The tag comes first for every type, and Illegal has no payload after it.
  PutU8(out, static_cast<uint8_t>(value.Type()));
  switch (value.Type()) {
    case ZR_TType::Illegal:
      break;
    case ZR_TType::Bool:
      PutU8(out, *value.DynamicCast<bool>() ? 1 : 0);
      break;
    case ZR_TType::UInt8:
      PutU8(out, *value.DynamicCast<uint8_t>());
      break;
    case ZR_TType::UInt16:
      PutU16(out, *value.DynamicCast<uint16_t>());
      break;
    case ZR_TType::UInt32:
      PutU32(out, *value.DynamicCast<uint32_t>());
      break;
    case ZR_TType::Int32:
      PutU32(out, static_cast<uint32_t>(*value.DynamicCast<int32_t>()));
      break;
    case ZR_TType::String:
      PutBytes(out, value.DynamicCast<ZR_TString>()->str());
      break;
    case ZR_TType::URL:
      PutBytes(out, value.DynamicCast<ZR_TURL>()->Text().str());
      break;
    case ZR_TType::Time:
      PutU64(out, static_cast<uint64_t>(value.DynamicCast<ZR_TTime>()->MicrosSinceEpoch()));
      break;
    case ZR_TType::DataBlock: {
      const auto& b = value.DynamicCast<ZR_TDataBlock>()->Bytes();
      PutBytes(out, std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
      break;
    }
    case ZR_TType::List: {
      const auto& list = *value.DynamicCast<ZR_TList>();
      // Containers write their entry count and then each item in turn, which is what Reader::Count
      // and the loops in Decode expect.
      PutU32(out, static_cast<uint32_t>(list.Entries()));
      for (const auto& item : list) EncodeValue(item, out);
      break;
    }
    case ZR_TType::Array: {
      const auto& array = *value.DynamicCast<ZR_TArray>();
      // The lower bound comes before the size, the order Decode reads them in.
      PutU32(out, static_cast<uint32_t>(array.LowerBound()));
      PutU32(out, static_cast<uint32_t>(array.Size()));
      for (const auto& item : array.Elements()) EncodeValue(item, out);
      break;
    }
    case ZR_TType::Dict: {
      const auto& dict = *value.DynamicCast<ZR_TDict>();
      PutU32(out, static_cast<uint32_t>(dict.Entries()));
      for (const auto& [key, item] : dict) {
        PutBytes(out, key);
        EncodeValue(item, out);
      }
      break;
    }
    case ZR_TType::Tree: {
      const auto& tree = *value.DynamicCast<ZR_TTree>();
      PutU32(out, static_cast<uint32_t>(tree.Entries()));
      for (const auto& [key, item] : tree) {
        PutBytes(out, key.str());
        EncodeValue(item, out);
      }
      break;
    }
    case ZR_TType::UserInfo: {
      const auto& user = *value.DynamicCast<ZR_TUserInfo>();
      PutBytes(out, user.UserID().str());
      PutBytes(out, user.Domain().str());
      break;
    }
    case ZR_TType::Exception: {
      const auto& e = *value.DynamicCast<ZR_EException>();
      // The field order (class name, message, file, line, data) must match the order
      // DecodeException reads them in.
      PutBytes(out, e.ClassName());
      PutBytes(out, e.ZR_Message().str());
      PutBytes(out, e.ZR_ExceptionFile().str());
      PutU32(out, static_cast<uint32_t>(e.ZR_ExceptionLine()));
      EncodeValue(e.ZR_Data(), out);
      break;
    }
  }
}

std::string EncodeFrame(FrameKind kind, uint32_t id, const ZR_TAny& value) {
  // Four placeholder bytes hold the length until the body's size is known.
  std::string out(4, '\0');
  PutU8(out, static_cast<uint8_t>(kind));
  PutU32(out, id);
  EncodeValue(value, out);
  // n counts only the body: a Request with id 1 and an Illegal value has a body of 1 + 4 + 1 = 6
  // bytes, so the prefix becomes 00 00 00 06.
  auto n = static_cast<uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n >> (24 - 8 * i));
  return out;
}

ZR_TAny DecodeValue(std::string_view bytes) {
  Reader in(bytes);
  ZR_TAny value = Decode(in, 0);
  // A valid value followed by extra bytes is refused rather than ignored.
  if (in.Remaining() != 0) Fail("trailing bytes after value");
  return value;
}

Frame DecodeFrameBody(std::string_view body) {
  Reader in(body);
  Frame frame;
  uint8_t kind = in.U8();
  // Only the four FrameKind values 1 to 4 are accepted before the cast; an empty body has already
  // failed in U8.
  if (kind < 1 || kind > 4) Fail("unknown frame kind");
  frame.kind = static_cast<FrameKind>(kind);
  frame.id = in.U32();
  frame.value = Decode(in, 0);
  if (in.Remaining() != 0) Fail("trailing bytes after frame");
  return frame;
}

std::shared_ptr<const ZR_EException> RecreateException(const std::string& className,
                                                       const ZR_TString& message,
                                                       const ZR_TAny& data, const ZR_TString& file,
                                                       int line) {
  ZRM_RegisterErrorClasses();  // every class this process knows is registered before a lookup
  const ZR_TClass* cls = ZR_TClass::Find(className);
  std::unique_ptr<ZR_EException> e(cls ? cls->Create() : new ZR_EException());
  // An unknown name falls back to a plain ZR_EException that keeps the sender's class name, so the
  // failure is not reported under the base class's name.
  if (cls == nullptr) e->SetForeignClassName(className);
  e->SetMessage(message);
  e->SetData(data);
  e->SetOrigin(file, line);
  return std::shared_ptr<const ZR_EException>(std::move(e));
}

}  // namespace zrm::wire
