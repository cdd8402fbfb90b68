#include "protection/LuaPatterns.h"

#include <cctype>
#include <cstddef>
#include <cstring>

namespace gardelin {
namespace {

// Everything here runs inside Lua C functions and raises Lua errors (a longjmp): only plain
// data lives in these frames, never an object with a destructor.

constexpr int kMaxCaptures = 32;      // as the interpreter's own limit
constexpr int kMaxMatchDepth = 200;   // nesting of the matcher before "pattern too complex"
constexpr ptrdiff_t kCaptureUnfinished = -1;
constexpr ptrdiff_t kCapturePosition = -2;
constexpr char kEscape = '%';
constexpr char kSpecials[] = "^$*+?.([%-";

struct MatchState {
    const char* sourceBegin;
    const char* sourceEnd;
    const char* patternEnd;
    lua_State* state;
    const LuaCallLimit* limit;
    long budget;  // steps left before the limit is asked again
    int depth;  // remaining nesting
    int level;  // captures in use
    struct {
        const char* begin;
        ptrdiff_t length;
    } capture[kMaxCaptures];
};

// `weight` units of matcher work (one per character looked at, or per few dozen bytes
// compared at once); every kStepsBetweenChecks of them the limit is asked.
inline void Step(MatchState* ms, long weight = 1) {
    ms->budget -= weight;
    if (ms->budget <= 0) {
        ms->budget = LuaPatterns::kStepsBetweenChecks;
        if (ms->limit->overdue(ms->state)) ms->limit->raise(ms->state);
    }
}

void Prepare(MatchState* ms, lua_State* state, const LuaCallLimit* limit, const char* source, size_t sourceLength,
             const char* pattern, size_t patternLength) {
    ms->state = state;
    ms->limit = limit;
    ms->budget = LuaPatterns::kStepsBetweenChecks;
    ms->sourceBegin = source;
    ms->sourceEnd = source + sourceLength;
    ms->patternEnd = pattern + patternLength;
}

void Restart(MatchState* ms) {
    ms->level = 0;
    ms->depth = kMaxMatchDepth;
}

int CheckCapture(MatchState* ms, int index) {
    index -= '1';
    if (index < 0 || index >= ms->level || ms->capture[index].length == kCaptureUnfinished) {
        return luaL_error(ms->state, "invalid capture index %%%d", index + 1);
    }
    return index;
}

int CaptureToClose(MatchState* ms) {
    for (int level = ms->level - 1; level >= 0; --level) {
        if (ms->capture[level].length == kCaptureUnfinished) return level;
    }
    return luaL_error(ms->state, "invalid pattern capture");
}

const char* ClassEnd(MatchState* ms, const char* p) {
    switch (*p++) {
        case kEscape:
            if (p == ms->patternEnd) luaL_error(ms->state, "malformed pattern (ends with '%%')");
            return p + 1;
        case '[':
            if (*p == '^') ++p;
            do {  // the first character after '[' (or "[^") is never the closing ']'
                Step(ms);
                if (p == ms->patternEnd) luaL_error(ms->state, "malformed pattern (missing ']')");
                if (*(p++) == kEscape && p < ms->patternEnd) ++p;
            } while (*p != ']');
            return p + 1;
        default:
            return p;
    }
}

bool MatchClass(int c, int cls) {
    bool result = false;
    switch (std::tolower(cls)) {
        case 'a': result = std::isalpha(c) != 0; break;
        case 'c': result = std::iscntrl(c) != 0; break;
        case 'd': result = std::isdigit(c) != 0; break;
        case 'g': result = std::isgraph(c) != 0; break;
        case 'l': result = std::islower(c) != 0; break;
        case 'p': result = std::ispunct(c) != 0; break;
        case 's': result = std::isspace(c) != 0; break;
        case 'u': result = std::isupper(c) != 0; break;
        case 'w': result = std::isalnum(c) != 0; break;
        case 'x': result = std::isxdigit(c) != 0; break;
        case 'z': result = c == 0; break;
        default: return cls == c;
    }
    return std::islower(cls) ? result : !result;
}

// `p` is at the '[' of a set, `end` at its closing ']'.
bool MatchSet(MatchState* ms, int c, const char* p, const char* end) {
    bool inSet = true;
    if (*(p + 1) == '^') {
        inSet = false;
        ++p;
    }
    while (++p < end) {
        Step(ms);  // a set may be as long as the pattern
        if (*p == kEscape) {
            ++p;
            if (MatchClass(c, static_cast<unsigned char>(*p))) return inSet;
        } else if (*(p + 1) == '-' && p + 2 < end) {
            p += 2;
            if (static_cast<unsigned char>(*(p - 2)) <= c && c <= static_cast<unsigned char>(*p)) return inSet;
        } else if (static_cast<unsigned char>(*p) == c) {
            return inSet;
        }
    }
    return !inSet;
}

bool SingleMatch(MatchState* ms, const char* s, const char* p, const char* classEnd) {
    if (s >= ms->sourceEnd) return false;
    const int c = static_cast<unsigned char>(*s);
    switch (*p) {
        case '.': return true;
        case kEscape: return MatchClass(c, static_cast<unsigned char>(*(p + 1)));
        case '[': return MatchSet(ms, c, p, classEnd - 1);
        default: return static_cast<unsigned char>(*p) == c;
    }
}

const char* Match(MatchState* ms, const char* s, const char* p);

const char* MatchBalance(MatchState* ms, const char* s, const char* p) {
    if (p >= ms->patternEnd - 1) luaL_error(ms->state, "malformed pattern (missing arguments to '%%b')");
    if (s >= ms->sourceEnd || *s != *p) return nullptr;
    const char open = *p;
    const char close = *(p + 1);
    int depth = 1;
    while (++s < ms->sourceEnd) {
        Step(ms);
        if (*s == close) {
            if (--depth == 0) return s + 1;
        } else if (*s == open) {
            ++depth;
        }
    }
    return nullptr;
}

const char* MaxExpand(MatchState* ms, const char* s, const char* p, const char* classEnd) {
    ptrdiff_t count = 0;
    while (SingleMatch(ms, s + count, p, classEnd)) {
        Step(ms);
        ++count;
    }
    for (; count >= 0; --count) {  // the longest run first, giving back one at a time
        const char* result = Match(ms, s + count, classEnd + 1);
        if (result != nullptr) return result;
    }
    return nullptr;
}

const char* MinExpand(MatchState* ms, const char* s, const char* p, const char* classEnd) {
    for (;;) {
        const char* result = Match(ms, s, classEnd + 1);
        if (result != nullptr) return result;
        if (!SingleMatch(ms, s, p, classEnd)) return nullptr;
        ++s;
    }
}

const char* StartCapture(MatchState* ms, const char* s, const char* p, ptrdiff_t what) {
    const int level = ms->level;
    if (level >= kMaxCaptures) luaL_error(ms->state, "too many captures");
    ms->capture[level].begin = s;
    ms->capture[level].length = what;
    ms->level = level + 1;
    const char* result = Match(ms, s, p);
    if (result == nullptr) ms->level--;
    return result;
}

const char* EndCapture(MatchState* ms, const char* s, const char* p) {
    const int level = CaptureToClose(ms);
    ms->capture[level].length = s - ms->capture[level].begin;
    const char* result = Match(ms, s, p);
    if (result == nullptr) ms->capture[level].length = kCaptureUnfinished;
    return result;
}

const char* MatchCapture(MatchState* ms, const char* s, int index) {
    index = CheckCapture(ms, index);
    // A position capture has a negative length and so never matches as text.
    const size_t length = static_cast<size_t>(ms->capture[index].length);
    if (static_cast<size_t>(ms->sourceEnd - s) < length) return nullptr;
    Step(ms, static_cast<long>(length / 64));
    return std::memcmp(ms->capture[index].begin, s, length) == 0 ? s + length : nullptr;
}

const char* Match(MatchState* ms, const char* s, const char* p) {
    if (ms->depth-- == 0) luaL_error(ms->state, "pattern too complex");
    for (;;) {  // each `continue` moves on in the pattern without nesting
        Step(ms);
        if (p == ms->patternEnd) break;
        bool single = false;
        switch (*p) {
            case '(':
                s = *(p + 1) == ')' ? StartCapture(ms, s, p + 2, kCapturePosition)
                                    : StartCapture(ms, s, p + 1, kCaptureUnfinished);
                break;
            case ')':
                s = EndCapture(ms, s, p + 1);
                break;
            case '$':
                if (p + 1 != ms->patternEnd) {
                    single = true;
                    break;
                }
                s = s == ms->sourceEnd ? s : nullptr;
                break;
            case kEscape:
                switch (*(p + 1)) {
                    case 'b':
                        s = MatchBalance(ms, s, p + 2);
                        if (s != nullptr) {
                            p += 4;
                            continue;
                        }
                        break;
                    case 'f': {
                        p += 2;
                        if (*p != '[') luaL_error(ms->state, "missing '[' after '%%f' in pattern");
                        const char* end = ClassEnd(ms, p);
                        const char previous = s == ms->sourceBegin ? '\0' : *(s - 1);
                        const char current = s < ms->sourceEnd ? *s : '\0';
                        if (!MatchSet(ms, static_cast<unsigned char>(previous), p, end - 1) &&
                            MatchSet(ms, static_cast<unsigned char>(current), p, end - 1)) {
                            p = end;
                            continue;
                        }
                        s = nullptr;
                        break;
                    }
                    case '0': case '1': case '2': case '3': case '4':
                    case '5': case '6': case '7': case '8': case '9':
                        s = MatchCapture(ms, s, static_cast<unsigned char>(*(p + 1)));
                        if (s != nullptr) {
                            p += 2;
                            continue;
                        }
                        break;
                    default:
                        single = true;
                        break;
                }
                break;
            default:
                single = true;
                break;
        }
        if (!single) break;

        // A single character class, possibly followed by a repetition.
        const char* end = ClassEnd(ms, p);
        if (!SingleMatch(ms, s, p, end)) {
            if (*end == '*' || *end == '?' || *end == '-') {  // zero repetitions are fine
                p = end + 1;
                continue;
            }
            s = nullptr;
            break;
        }
        if (*end == '?') {
            const char* result = Match(ms, s + 1, end + 1);
            if (result != nullptr) {
                s = result;
                break;
            }
            p = end + 1;
            continue;
        }
        if (*end == '+') {
            s = MaxExpand(ms, s + 1, p, end);
            break;
        }
        if (*end == '*') {
            s = MaxExpand(ms, s, p, end);
            break;
        }
        if (*end == '-') {
            s = MinExpand(ms, s, p, end);
            break;
        }
        ++s;
        p = end;
    }
    ms->depth++;
    return s;
}

void PushCapture(MatchState* ms, int index, const char* s, const char* e) {
    if (index >= ms->level) {
        if (index != 0) luaL_error(ms->state, "invalid capture index %%%d", index + 1);
        lua_pushlstring(ms->state, s, static_cast<size_t>(e - s));  // the whole match
        return;
    }
    const ptrdiff_t length = ms->capture[index].length;
    if (length == kCaptureUnfinished) luaL_error(ms->state, "unfinished capture");
    if (length == kCapturePosition) {
        lua_pushinteger(ms->state, static_cast<lua_Integer>(ms->capture[index].begin - ms->sourceBegin) + 1);
    } else {
        lua_pushlstring(ms->state, ms->capture[index].begin, static_cast<size_t>(length));
    }
}

// Pushes the captures (the whole match when there are none and `s` is given).
int PushCaptures(MatchState* ms, const char* s, const char* e) {
    const int count = ms->level == 0 && s != nullptr ? 1 : ms->level;
    luaL_checkstack(ms->state, count, "too many captures");
    for (int i = 0; i < count; ++i) PushCapture(ms, i, s, e);
    return count;
}

bool HasSpecials(const char* p, size_t length) {
    size_t upto = 0;
    do {  // strpbrk stops at a zero byte: look past every one
        if (std::strpbrk(p + upto, kSpecials) != nullptr) return true;
        upto += std::strlen(p + upto) + 1;
    } while (upto <= length);
    return false;
}

// A relative string position as the string library reads it (negative counts from the end).
lua_Integer Position(lua_Integer position, size_t length) {
    if (position >= 0) return position;
    if (0u - static_cast<size_t>(position) > length) return 0;
    return static_cast<lua_Integer>(length) + position + 1;
}

const LuaCallLimit* LimitOf(lua_State* state, int upvalue) {
    return static_cast<const LuaCallLimit*>(lua_touserdata(state, lua_upvalueindex(upvalue)));
}

int FindOrMatch(lua_State* state, bool find) {
    size_t sourceLength = 0;
    size_t patternLength = 0;
    const char* source = luaL_checklstring(state, 1, &sourceLength);
    const char* pattern = luaL_checklstring(state, 2, &patternLength);
    lua_Integer init = Position(luaL_optinteger(state, 3, 1), sourceLength);
    if (init < 1) init = 1;
    if (init > static_cast<lua_Integer>(sourceLength) + 1) {
        lua_pushnil(state);
        return 1;
    }
    if (find && (lua_toboolean(state, 4) || !HasSpecials(pattern, patternLength))) {
        // memmem is linear in the source: a plain search needs no step count.
        const void* found = ::memmem(source + init - 1, sourceLength - static_cast<size_t>(init) + 1, pattern,
                                   patternLength);
        if (found != nullptr) {
            const lua_Integer at = static_cast<const char*>(found) - source;
            lua_pushinteger(state, at + 1);
            lua_pushinteger(state, at + static_cast<lua_Integer>(patternLength));
            return 2;
        }
        lua_pushnil(state);
        return 1;
    }
    MatchState ms;
    const char* start = source + init - 1;
    const bool anchor = *pattern == '^';
    if (anchor) {
        ++pattern;
        --patternLength;
    }
    Prepare(&ms, state, LimitOf(state, 1), source, sourceLength, pattern, patternLength);
    do {
        Restart(&ms);
        const char* end = Match(&ms, start, pattern);
        if (end != nullptr) {
            if (!find) return PushCaptures(&ms, start, end);
            lua_pushinteger(state, static_cast<lua_Integer>(start - source) + 1);
            lua_pushinteger(state, static_cast<lua_Integer>(end - source));
            return PushCaptures(&ms, nullptr, nullptr) + 2;
        }
    } while (start++ < ms.sourceEnd && !anchor);
    lua_pushnil(state);
    return 1;
}

int Find(lua_State* state) { return FindOrMatch(state, true); }
int MatchFunction(lua_State* state) { return FindOrMatch(state, false); }

// The iterator's state, a full userdata kept by the iterator with the source and pattern.
struct GlobalMatch {
    const char* next;
    const char* pattern;
    const char* lastMatch;
    MatchState ms;
};

int GlobalMatchStep(lua_State* state) {
    auto* gm = static_cast<GlobalMatch*>(lua_touserdata(state, lua_upvalueindex(3)));
    gm->ms.state = state;
    for (const char* s = gm->next; s <= gm->ms.sourceEnd; ++s) {
        Restart(&gm->ms);
        const char* end = Match(&gm->ms, s, gm->pattern);
        if (end != nullptr && end != gm->lastMatch) {  // never the same empty match twice
            gm->next = gm->lastMatch = end;
            return PushCaptures(&gm->ms, s, end);
        }
    }
    return 0;
}

int GlobalMatchFunction(lua_State* state) {
    size_t sourceLength = 0;
    size_t patternLength = 0;
    const char* source = luaL_checklstring(state, 1, &sourceLength);
    const char* pattern = luaL_checklstring(state, 2, &patternLength);
    const LuaCallLimit* limit = LimitOf(state, 1);
    lua_settop(state, 2);
    auto* gm = static_cast<GlobalMatch*>(lua_newuserdata(state, sizeof(GlobalMatch)));
    Prepare(&gm->ms, state, limit, source, sourceLength, pattern, patternLength);
    gm->next = source;
    gm->pattern = pattern;
    gm->lastMatch = nullptr;
    lua_pushcclosure(state, &GlobalMatchStep, 3);  // source, pattern, iterator state
    return 1;
}

// Appends the replacement string (argument 3) with its %0-%9 and %% items.
void AddReplacementString(MatchState* ms, luaL_Buffer* buffer, const char* s, const char* e) {
    lua_State* state = ms->state;
    size_t length = 0;
    const char* text = lua_tolstring(state, 3, &length);
    for (size_t i = 0; i < length; ++i) {
        Step(ms);
        if (text[i] != kEscape) {
            luaL_addchar(buffer, text[i]);
            continue;
        }
        ++i;  // the string ends in a zero byte: a trailing '%' reads it
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            if (text[i] != kEscape) luaL_error(state, "invalid use of '%c' in replacement string", kEscape);
            luaL_addchar(buffer, text[i]);
        } else if (text[i] == '0') {
            luaL_addlstring(buffer, s, static_cast<size_t>(e - s));
        } else {
            PushCapture(ms, text[i] - '1', s, e);
            luaL_tolstring(state, -1, nullptr);
            lua_remove(state, -2);
            luaL_addvalue(buffer);
        }
    }
}

void AddReplacement(MatchState* ms, luaL_Buffer* buffer, const char* s, const char* e, int replacementType) {
    lua_State* state = ms->state;
    if (replacementType == LUA_TFUNCTION) {
        lua_pushvalue(state, 3);
        const int count = PushCaptures(ms, s, e);
        lua_call(state, count, 1);
    } else if (replacementType == LUA_TTABLE) {
        PushCapture(ms, 0, s, e);
        lua_gettable(state, 3);
    } else {
        AddReplacementString(ms, buffer, s, e);
        return;
    }
    if (!lua_toboolean(state, -1)) {  // nil or false keeps the original text
        lua_pop(state, 1);
        lua_pushlstring(state, s, static_cast<size_t>(e - s));
    } else if (!lua_isstring(state, -1)) {
        luaL_error(state, "invalid replacement value (a %s)", luaL_typename(state, -1));
    }
    luaL_addvalue(buffer);
}

int Substitute(lua_State* state) {
    size_t sourceLength = 0;
    size_t patternLength = 0;
    const char* source = luaL_checklstring(state, 1, &sourceLength);
    const char* pattern = luaL_checklstring(state, 2, &patternLength);
    const char* lastMatch = nullptr;
    const int replacementType = lua_type(state, 3);
    const lua_Integer maximum = luaL_optinteger(state, 4, static_cast<lua_Integer>(sourceLength) + 1);
    luaL_argcheck(state,
                  replacementType == LUA_TNUMBER || replacementType == LUA_TSTRING ||
                      replacementType == LUA_TFUNCTION || replacementType == LUA_TTABLE,
                  3, "string/function/table expected");
    const bool anchor = *pattern == '^';
    if (anchor) {
        ++pattern;
        --patternLength;
    }
    luaL_Buffer buffer;
    luaL_buffinit(state, &buffer);
    MatchState ms;
    Prepare(&ms, state, LimitOf(state, 1), source, sourceLength, pattern, patternLength);
    lua_Integer count = 0;
    while (count < maximum) {
        Restart(&ms);
        const char* end = Match(&ms, source, pattern);
        if (end != nullptr && end != lastMatch) {
            ++count;
            AddReplacement(&ms, &buffer, source, end, replacementType);
            source = lastMatch = end;
        } else if (source < ms.sourceEnd) {
            luaL_addchar(&buffer, *source++);
        } else {
            break;
        }
        if (anchor) break;
    }
    luaL_addlstring(&buffer, source, static_cast<size_t>(ms.sourceEnd - source));
    luaL_pushresult(&buffer);
    lua_pushinteger(state, count);
    return 2;
}

}  // namespace

namespace LuaPatterns {

void Install(lua_State* state, int tableIndex, const LuaCallLimit* limit) {
    const int table = lua_absindex(state, tableIndex);
    const struct {
        const char* name;
        lua_CFunction function;
    } functions[] = {{"find", &Find}, {"match", &MatchFunction}, {"gmatch", &GlobalMatchFunction},
                     {"gsub", &Substitute}};
    for (const auto& entry : functions) {
        lua_pushlightuserdata(state, const_cast<LuaCallLimit*>(limit));
        lua_pushcclosure(state, entry.function, 1);
        lua_setfield(state, table, entry.name);
    }
}

}  // namespace LuaPatterns

}  // namespace gardelin
