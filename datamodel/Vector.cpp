// Vector: element access, appends, Clone and Compare.
#include "datamodel/Vector.h"

#include <new>
#include <utility>

#include "datamodel/JsonWriter.h"
#include "datamodel/Map.h"
#include "datamodel/ValueArena.h"
#include "datamodel/ValueSupport.h"
#include "foundation/Strings.h"
#include "foundation/Unicode.h"

namespace gardelin {
namespace {

constexpr char kVector[] = "Vector";

}  // namespace

SharedHandle<Base> Vector::Create() {
    return SharedHandle<Base>(ValueArena::Make<Vector>());
}

Status Vector::At(size_t index, SharedHandle<Base>* out) const {
    if (!out) return VALUE_FAIL(kVector, Status::InvalidParameter);
    if (index >= elements_.size()) return VALUE_FAIL(kVector, Status::OutOfRange);
    *out = elements_[index];
    return Status::Success;
}

Status Vector::GetBoolAt(size_t index, bool* out) const {
    const Base* value = Get(index);
    if (!value) return VALUE_FAIL(kVector, Status::OutOfRange);
    const Status status = value->GetBool(out);
    if (status != Status::Success) return VALUE_FAIL(kVector, status);
    return Status::Success;
}

Status Vector::GetU64At(size_t index, uint64_t* out) const {
    const Base* value = Get(index);
    if (!value) return VALUE_FAIL(kVector, Status::OutOfRange);
    const Status status = value->GetU64(out);
    if (status != Status::Success) return VALUE_FAIL(kVector, status);
    return Status::Success;
}

Status Vector::GetStringAt(size_t index, std::string* out) const {
    const Base* value = Get(index);
    if (!value) return VALUE_FAIL(kVector, Status::OutOfRange);
    const Status status = value->GetText(out);
    if (status != Status::Success) return VALUE_FAIL(kVector, status);
    return Status::Success;
}

Status Vector::GetWideStringAt(size_t index, std::u16string* out) const {
    if (!out) return VALUE_FAIL(kVector, Status::InvalidParameter);
    std::string text;
    Status status = GetStringAt(index, &text);
    if (status != Status::Success) return status;
    std::u16string wide;
    status = Strings::Utf8ToWide(text, &wide);
    if (status != Status::Success) return VALUE_FAIL(kVector, status);
    *out = std::move(wide);
    return Status::Success;
}

Status Vector::GetUnicodeAt(size_t index, Unicode* out) const {
    if (!out) return VALUE_FAIL(kVector, Status::InvalidParameter);
    std::string text;
    const Status status = GetStringAt(index, &text);
    if (status != Status::Success) return status;
    *out = Unicode(text.data(), text.size(), UnicodeEncoding::Utf8);
    return Status::Success;
}

Status Vector::GetMapAt(size_t index, Map* out) const {
    if (!out) return VALUE_FAIL(kVector, Status::InvalidParameter);
    const Base* value = Get(index);
    if (!value) return VALUE_FAIL(kVector, Status::OutOfRange);
    if (value->Type() != ValueType::Map) return VALUE_FAIL(kVector, Status::InvalidType);
    out->ViewOf(static_cast<const Map&>(*value));
    return Status::Success;
}

Status Vector::GetStringSet(std::set<std::string>* out) const {
    if (!out) return VALUE_FAIL(kVector, Status::InvalidParameter);
    try {
        std::string text;
        for (const SharedHandle<Base>& element : elements_) {
            const Status status = element->GetText(&text);
            if (status != Status::Success) return VALUE_FAIL(kVector, status);
            out->insert(std::move(text));
        }
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kVector, Status::OutOfMemory);
    }
    return Status::Success;
}

Status Vector::GetStringList(std::vector<std::string>* out) const {
    if (!out) return VALUE_FAIL(kVector, Status::InvalidParameter);
    try {
        out->reserve(out->size() + elements_.size());
        std::string text;
        for (const SharedHandle<Base>& element : elements_) {
            const Status status = element->GetText(&text);
            if (status != Status::Success) return VALUE_FAIL(kVector, status);
            out->push_back(std::move(text));
        }
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kVector, Status::OutOfMemory);
    }
    return Status::Success;
}

Status Vector::AppendValue(SharedHandle<Base> value) {
    if (!value) return VALUE_FAIL(kVector, Status::InvalidParameter);
    if (value->Type() == ValueType::Map) {
        // A Map inside a tree always has a table (see Map.h).
        const Status status = static_cast<Map&>(*value).EnsureStorage();
        if (status != Status::Success) return status;
    }
    try {
        elements_.push_back(std::move(value));
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kVector, Status::OutOfMemory);
    }
    return Status::Success;
}

namespace {

// Appends a freshly created value; an empty handle means memory ran out.
Status AppendNew(std::vector<SharedHandle<Base>>* elements, SharedHandle<Base>&& value) {
    if (!value) return VALUE_FAIL(kVector, Status::OutOfMemory);
    try {
        elements->push_back(std::move(value));
    } catch (const std::bad_alloc&) {
        return VALUE_FAIL(kVector, Status::OutOfMemory);
    }
    return Status::Success;
}

}  // namespace

Status Vector::AppendNull() {
    return AppendNew(&elements_, Null::Create());
}
Status Vector::AppendBool(bool value) {
    return AppendNew(&elements_, Bool::Create(value));
}
Status Vector::AppendDouble(double value) {
    return AppendNew(&elements_, Double::Create(value));
}
Status Vector::AppendS64(int64_t value) {
    return AppendNew(&elements_, S64::Create(value));
}
Status Vector::AppendU64(uint64_t value) {
    return AppendNew(&elements_, U64::Create(value));
}
Status Vector::AppendString(std::string value) {
    return AppendNew(&elements_, String::CreateMoved(std::move(value)));
}
Status Vector::AppendStringCopy(std::string_view value) {
    return AppendNew(&elements_, String::CreateCopy(value));
}
Status Vector::AppendStringRef(StringRef&& ref) {
    return AppendNew(&elements_, String::CreateFromRef(std::move(ref)));
}
Status Vector::AppendUnicode(const Unicode& text) {
    return AppendNew(&elements_, String::CreateFromUnicode(text));
}
Status Vector::AppendMap(Map& map) {
    return AppendNew(&elements_, Map::MoveConstruct(map));
}

SharedHandle<Base> Vector::Clone() const {
    SharedHandle<Vector> copy = ValueArena::Make<Vector>();
    if (!copy) return {};
    try {
        copy->elements_.reserve(elements_.size());
        for (const SharedHandle<Base>& element : elements_) {
            SharedHandle<Base> clone = element->Clone();
            if (!clone) return {};
            copy->elements_.push_back(std::move(clone));
        }
    } catch (const std::bad_alloc&) {
        return {};
    }
    return copy;
}

Status Vector::Clear() {
    elements_.clear();
    return Status::Success;
}

int Vector::Compare(const Base& other) const {
    if (other.Type() != ValueType::Vector) {
        (void)VALUE_FAIL(kVector, Status::InvalidType);
        return other.Type() > ValueType::Vector ? -1 : 1;
    }
    const auto& theirs = static_cast<const Vector&>(other).elements_;
    if (elements_.size() != theirs.size()) return elements_.size() < theirs.size() ? -1 : 1;
    for (size_t i = 0; i < elements_.size(); ++i) {
        const int result = elements_[i]->Compare(*theirs[i]);
        if (result != 0) return result;
    }
    return 0;
}

Status Vector::WriteJson(std::string* out) const {
    if (!out) return VALUE_FAIL(kVector, Status::UnexpectedFailure);
    return Json::WriteValue(*this, out);
}

}  // namespace gardelin
