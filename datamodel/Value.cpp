// The scalar values of the tree: getters, conversions, Clone, Clear and Compare.
#include "datamodel/Value.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "datamodel/JsonWriter.h"
#include "datamodel/ValueArena.h"
#include "datamodel/ValueSupport.h"
#include "foundation/Buffer.h"
#include "foundation/Encoding.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"
#include "foundation/StringC.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace {

constexpr char kBase[] = "Base";
constexpr char kU64[] = "U64";
constexpr char kS64[] = "S64";
constexpr char kDouble[] = "Double";
constexpr char kString[] = "String";

// 2^64 and 2^63 as doubles (exact).
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kTwoTo63 = 9223372036854775808.0;

template <typename T, typename... Args>
SharedHandle<Base> Make(Args&&... args) {
    return SharedHandle<Base>(ValueArena::Make<T>(std::forward<Args>(args)...));
}

int ThreeWay(bool less, bool greater) {
    return less ? -1 : (greater ? 1 : 0);
}

// The exact rule: only a value that survives the round trip through the integer.
bool DoubleToU64(double value, uint64_t* out) {
    // Negative and not-a-number values fail the first test; the range test comes before the
    // cast, which is undefined outside the target's range.
    if (!(value >= 0.0) || !(value < kTwoTo64)) return false;
    const auto integer = static_cast<uint64_t>(value);
    if (static_cast<double>(integer) != value) return false;
    *out = integer;
    return true;
}

bool DoubleToS64(double value, int64_t* out) {
    if (!(value >= -kTwoTo63) || !(value < kTwoTo63)) return false;
    const auto integer = static_cast<int64_t>(value);
    if (static_cast<double>(integer) != value) return false;
    *out = integer;
    return true;
}

// A strict JSON number with an exponent: -?(0|[1-9][0-9]*)(\.[0-9]+)?[eE][+-]?[0-9]+.
bool ParseJsonExponentNumber(std::string_view text, double* out) {
    size_t i = 0;
    const size_t n = text.size();
    auto digits = [&]() {
        const size_t start = i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
        return i - start;
    };
    if (i < n && text[i] == '-') ++i;
    const size_t intStart = i;
    const size_t intDigits = digits();
    if (intDigits == 0 || (intDigits > 1 && text[intStart] == '0')) return false;
    if (i < n && text[i] == '.') {
        ++i;
        if (digits() == 0) return false;
    }
    if (i >= n || (text[i] != 'e' && text[i] != 'E')) return false;
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0 || i != n) return false;
    // from_chars reads the same grammar (a signed exponent included) and ignores the locale.
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + n, value, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != text.data() + n) return false;
    *out = value;
    return true;
}

// The text's value as a double: the JSON-number parse of the foundation, which takes no
// exponent, or the strict JSON form with one.
bool TextToDouble(std::string_view text, double* out) {
    if (text.empty()) return false;
    if (text.find_first_of("eE") != std::string_view::npos) return ParseJsonExponentNumber(text, out);
    return StringC::ParseJsonDouble(text.data(), text.size(), out) == Status::Success;
}

template <typename Integer>
void IntegerText(Integer value, std::string* out) {
    char digits[24];
    const auto result = std::to_chars(digits, digits + sizeof(digits), value);
    out->assign(digits, result.ptr);
}

}  // namespace

// ---- Base ---------------------------------------------------------------------------------

Status Base::GetNull() const {
    return VALUE_FAIL(kBase, Status::InvalidType);
}
Status Base::GetBool(bool*) const {
    return VALUE_FAIL(kBase, Status::InvalidType);
}
Status Base::GetDouble(double*) const {
    return VALUE_FAIL(kBase, Status::InvalidType);
}
Status Base::GetU64(uint64_t*) const {
    return VALUE_FAIL(kBase, Status::InvalidType);
}
Status Base::GetS64(int64_t*) const {
    return VALUE_FAIL(kBase, Status::InvalidType);
}
// Callers probe a value's text form quietly: no log line.
Status Base::GetText(std::string*) const {
    return Status::InvalidType;
}
Status Base::GetBinary(Buffer*) const {
    return VALUE_FAIL(kBase, Status::InvalidType);
}

// ---- Null ---------------------------------------------------------------------------------

SharedHandle<Base> Null::Create() {
    return Make<Null>();
}
SharedHandle<Base> Null::Clone() const {
    return Create();
}
Status Null::Clear() {
    return Status::Success;
}
int Null::Compare(const Base& other) const {
    return other.GetNull() == Status::Success ? 0 : -1;
}
Status Null::WriteJson(std::string* out) const {
    return Json::WriteValue(*this, out);
}
Status Null::GetNull() const {
    return Status::Success;
}

// ---- Bool ---------------------------------------------------------------------------------

SharedHandle<Base> Bool::Create(bool value) {
    return Make<Bool>(value);
}
SharedHandle<Base> Bool::Clone() const {
    return Create(value_);
}
Status Bool::Clear() {
    value_ = false;
    return Status::Success;
}
int Bool::Compare(const Base& other) const {
    bool theirs = false;
    if (other.GetBool(&theirs) != Status::Success) return -1;
    if (value_ == theirs) return 0;
    return value_ ? -1 : 1;  // true orders before false
}
Status Bool::WriteJson(std::string* out) const {
    return Json::WriteValue(*this, out);
}
Status Bool::GetBool(bool* out) const {
    if (!out) return VALUE_FAIL(kBase, Status::InvalidParameter);
    *out = value_;
    return Status::Success;
}
Status Bool::GetText(std::string* out) const {
    if (!out) return VALUE_FAIL(kBase, Status::InvalidParameter);
    out->assign(value_ ? "true" : "false");
    return Status::Success;
}

// ---- U64 ----------------------------------------------------------------------------------

SharedHandle<Base> U64::Create(uint64_t value) {
    return Make<U64>(value);
}
SharedHandle<Base> U64::Clone() const {
    return Create(value_);
}
Status U64::Clear() {
    value_ = 0;
    return Status::Success;
}
int U64::Compare(const Base& other) const {
    uint64_t theirs = 0;
    if (other.GetU64(&theirs) != Status::Success) return -1;
    return ThreeWay(value_<theirs, value_> theirs);
}
Status U64::WriteJson(std::string* out) const {
    return Json::WriteValue(*this, out);
}
Status U64::GetDouble(double* out) const {
    if (!out) return VALUE_FAIL(kU64, Status::InvalidParameter);
    *out = static_cast<double>(value_);
    return Status::Success;
}
Status U64::GetU64(uint64_t* out) const {
    if (!out) return VALUE_FAIL(kU64, Status::InvalidParameter);
    *out = value_;
    return Status::Success;
}
Status U64::GetS64(int64_t* out) const {
    if (!out) return VALUE_FAIL(kU64, Status::InvalidParameter);
    if (value_ > static_cast<uint64_t>(INT64_MAX)) return VALUE_FAIL(kU64, Status::InvalidType);
    *out = static_cast<int64_t>(value_);
    return Status::Success;
}
Status U64::GetText(std::string* out) const {
    if (!out) return VALUE_FAIL(kU64, Status::InvalidParameter);
    IntegerText(value_, out);
    return Status::Success;
}

// ---- S64 ----------------------------------------------------------------------------------

SharedHandle<Base> S64::Create(int64_t value) {
    return Make<S64>(value);
}
SharedHandle<Base> S64::Clone() const {
    return Create(value_);
}
Status S64::Clear() {
    value_ = 0;
    return Status::Success;
}
int S64::Compare(const Base& other) const {
    int64_t theirs = 0;
    if (other.GetS64(&theirs) != Status::Success) return -1;
    return ThreeWay(value_<theirs, value_> theirs);
}
Status S64::WriteJson(std::string* out) const {
    return Json::WriteValue(*this, out);
}
Status S64::GetDouble(double* out) const {
    if (!out) return VALUE_FAIL(kS64, Status::InvalidParameter);
    *out = static_cast<double>(value_);
    return Status::Success;
}
Status S64::GetU64(uint64_t* out) const {
    if (!out) return VALUE_FAIL(kS64, Status::InvalidParameter);
    if (value_ < 0) return VALUE_FAIL(kS64, Status::InvalidType);
    *out = static_cast<uint64_t>(value_);
    return Status::Success;
}
Status S64::GetS64(int64_t* out) const {
    if (!out) return VALUE_FAIL(kS64, Status::InvalidParameter);
    *out = value_;
    return Status::Success;
}
Status S64::GetText(std::string* out) const {
    if (!out) return VALUE_FAIL(kS64, Status::InvalidParameter);
    IntegerText(value_, out);
    return Status::Success;
}

// ---- Double -------------------------------------------------------------------------------

SharedHandle<Base> Double::Create(double value) {
    return Make<Double>(value);
}
SharedHandle<Base> Double::Clone() const {
    return Create(value_);
}
Status Double::Clear() {
    value_ = 0.0;
    return Status::Success;
}
int Double::Compare(const Base& other) const {
    double theirs = 0.0;
    if (other.GetDouble(&theirs) != Status::Success) return -1;
    // Not-a-number is neither less nor greater: equal to every number.
    return ThreeWay(value_<theirs, value_> theirs);
}
Status Double::WriteJson(std::string* out) const {
    return Json::WriteValue(*this, out);
}
Status Double::GetDouble(double* out) const {
    if (!out) return VALUE_FAIL(kDouble, Status::InvalidParameter);
    *out = value_;
    return Status::Success;
}
Status Double::GetU64(uint64_t* out) const {
    if (!out) return VALUE_FAIL(kDouble, Status::InvalidParameter);
    if (!DoubleToU64(value_, out)) return VALUE_FAIL(kDouble, Status::InvalidType);
    return Status::Success;
}
Status Double::GetS64(int64_t* out) const {
    if (!out) return VALUE_FAIL(kDouble, Status::InvalidParameter);
    if (!DoubleToS64(value_, out)) return VALUE_FAIL(kDouble, Status::InvalidType);
    return Status::Success;
}
Status Double::GetText(std::string* out) const {
    if (!out) return VALUE_FAIL(kDouble, Status::InvalidParameter);
    // "%f" without the locale: six decimals in fixed notation ("inf" and "nan" as printf).
    char text[400];
    const auto result = std::to_chars(text, text + sizeof(text), value_, std::chars_format::fixed, 6);
    if (result.ec != std::errc()) return VALUE_FAIL(kDouble, Status::UnexpectedFailure);
    out->assign(text, result.ptr);
    return Status::Success;
}

// ---- StringRef ----------------------------------------------------------------------------

StringRef StringRef::FromText(const char* text) noexcept {
    return text ? StringRef(text, std::strlen(text)) : StringRef();
}

// ---- String -------------------------------------------------------------------------------

SharedHandle<Base> String::CreateCopy(std::string_view text) {
    try {
        return Make<String>(std::string(text));
    } catch (const std::bad_alloc&) {
        return {};
    }
}
SharedHandle<Base> String::CreateMoved(std::string&& text) {
    return Make<String>(std::move(text));
}
SharedHandle<Base> String::CreateFromRef(StringRef&& ref) {
    SharedHandle<Base> value = Make<String>(std::move(ref));
    ref.Reset();
    return value;
}
SharedHandle<Base> String::CreateFromUnicode(const Unicode& text) {
    // Replacement keeps whatever decodes; the text ends at its first NUL as in C.
    std::string utf8 = text.GetUtf8(true);
    const size_t nul = utf8.find('\0');
    if (nul != std::string::npos) utf8.resize(nul);
    return CreateMoved(std::move(utf8));
}
SharedHandle<Base> String::CreateFromBinary(const Buffer& bytes) {
    return CreateFromBinaryBytes(bytes.Data(), bytes.Size());
}
SharedHandle<Base> String::CreateFromBinaryBytes(const void* bytes, size_t length) {
    static constexpr char kLogSource[] = "String";
    char* text = nullptr;
    size_t textLength = 0;
    static const uint8_t kNoBytes = 0;
    if (Encoding::Base64Encode(bytes ? bytes : &kNoBytes, bytes ? length : 0, &text, &textLength) !=
        Status::Success) {
        GLOG(Logging::Error, "Failed to convert data to base64");
        return CreateMoved(std::string());
    }
    SharedHandle<Base> value;
    try {
        value = CreateMoved(std::string(text, textLength));
    } catch (const std::bad_alloc&) {
    }
    Memory::Free(text);
    return value;
}

const std::string& String::Text() {
    if (ref_.HasData()) {
        text_.assign(ref_.Data(), ref_.Length());
        ref_.Reset();
    }
    return text_;
}

SharedHandle<Base> String::Clone() const {
    return CreateCopy(View());
}

Status String::Clear() {
    text_.clear();
    ref_.Reset();
    return Status::Success;
}

int String::Compare(const Base& other) const {
    switch (other.Type()) {
        case ValueType::Bool:
        case ValueType::U64:
        case ValueType::S64:
        case ValueType::Double: return other.Compare(*this);
        case ValueType::String: {
            const int result = View().compare(static_cast<const String&>(other).View());
            return ThreeWay(result<0, result> 0);
        }
        default: return -1;
    }
}

Status String::WriteJson(std::string* out) const {
    return Json::WriteValue(*this, out);
}

Status String::GetBool(bool* out) const {
    if (!out) return VALUE_FAIL(kString, Status::InvalidParameter);
    const std::string_view text = View();
    if (text == "true") {
        *out = true;
    } else if (text == "false") {
        *out = false;
    } else {
        return VALUE_FAIL(kString, Status::InvalidType);
    }
    return Status::Success;
}

Status String::GetDouble(double* out) const {
    if (!out) return VALUE_FAIL(kString, Status::InvalidParameter);
    if (!TextToDouble(View(), out)) return VALUE_FAIL(kString, Status::InvalidType);
    return Status::Success;
}

Status String::GetU64(uint64_t* out) const {
    if (!out) return VALUE_FAIL(kString, Status::InvalidParameter);
    const std::string_view text = View();
    if (!text.empty() && StringC::ParseUint64(text.data(), text.size(), out) == Status::Success) {
        return Status::Success;
    }
    double value = 0.0;
    if (!TextToDouble(text, &value) || !DoubleToU64(value, out))
        return VALUE_FAIL(kString, Status::InvalidType);
    return Status::Success;
}

Status String::GetS64(int64_t* out) const {
    if (!out) return VALUE_FAIL(kString, Status::InvalidParameter);
    const std::string_view text = View();
    if (!text.empty() && StringC::ParseJsonInt64(text.data(), text.size(), out) == Status::Success) {
        return Status::Success;
    }
    double value = 0.0;
    if (!TextToDouble(text, &value) || !DoubleToS64(value, out))
        return VALUE_FAIL(kString, Status::InvalidType);
    return Status::Success;
}

Status String::GetText(std::string* out) const {
    if (!out) return VALUE_FAIL(kString, Status::InvalidParameter);
    try {
        out->assign(View());
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kString, Status::OutOfMemory);
    }
    return Status::Success;
}

Status String::GetBinary(Buffer* out) const {
    if (!out) return VALUE_FAIL(kString, Status::InvalidParameter);
    const std::string_view text = View();
    uint8_t* bytes = nullptr;
    size_t count = 0;
    static const char kEmpty = 0;
    if (Encoding::Base64Decode(text.empty() ? &kEmpty : text.data(), text.size(), &bytes, &count) !=
        Status::Success) {
        return VALUE_FAIL(kString, Status::InvalidType);
    }
    const Status status = out->Assign(bytes, count);
    Memory::Free(bytes);
    if (status != Status::Success) return VALUE_FAIL(kString, status);
    return Status::Success;
}

}  // namespace gardelin
