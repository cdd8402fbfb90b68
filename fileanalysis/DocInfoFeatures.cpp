// The document features: the lexical scan of every decoded module source, the keyword
// counts, the directory's name counts and the 949-float vector the macro model reads by
// position.
//
// The scan walks a module's source once, counting comments, string literals, operators,
// line shape and object-creation calls while it blanks (overwrites with spaces) what it
// has counted, so that only code words remain for the keyword count. Every handler reads
// only inside the text it was given; the object-creation handler gives up on an argument
// after kMaxObjectArgumentScan bytes. It finds an argument's end through an index of the
// candidate ends that is built once per block of the text, not by walking the argument:
// a source full of unclosed calls would otherwise be walked up to that limit at every
// call, thousands of times over.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "fileanalysis/DocInfo.h"
#include "foundation/Logging.h"
#include "foundation/Memory.h"

namespace gardelin {

namespace {

constexpr char kLogSource[] = "DocInfo";

// VBA, Office and scripting terms; entry i is feature kKeywordFeatureBase + i. Sorted and
// unique, so a binary search finds exactly what a linear search would.
constexpr std::array<std::string_view, DocInfo::kKeywordCount> kKeywords = {
    "aa", "ab", "abort", "abs", "ac", "access", "action", "activate", "active", "activecell",
    "activedocument", "activeprinter", "activesheet", "activewindow", "activeworkbook", "ad",
    "add", "added", "addins", "additem", "address", "adodb", "adodb.command", "adodb.connection",
    "adodb.recordset", "adodb.stream", "ae", "af", "after", "ag", "again", "ah", "ai", "aj", "ak",
    "al", "alias", "all", "already", "also", "am", "an", "and", "any", "ao", "ap", "appactivate",
    "append", "application", "apply", "aq", "ar", "are", "area", "argscall", "argsld",
    "argsmemcall", "argsmemcallwith", "argsmemld", "argsmemldwith", "argsmemst", "argsst", "arial",
    "array", "as", "asc", "ascw", "at", "atn", "attribute", "au", "auto", "autocad.application",
    "autoclose", "autoexec", "autofilter", "autofit", "autonew", "autoopen", "aw", "az", "ba",
    "back", "background", "bar", "base", "bb", "bc", "bd", "be", "been", "before", "beforeclose",
    "bf", "binary", "blank", "bo", "body", "bold", "bookmarks", "boolean", "borders", "bos",
    "bosimplicit", "box", "build", "builtindocumentproperties", "but", "button", "buttons", "by",
    "byref", "byte", "bytes", "byval", "ca", "calculate", "calculation", "call", "callbyname",
    "can", "cancel", "caption", "case", "casedone", "cb", "cbool", "cbyte", "cc", "cd", "cdate",
    "cdbl", "cdo.configuration", "cdo.message", "ce", "cell", "cells", "cf", "ch", "change",
    "changefileopendirectory", "changes", "char", "characters", "chart", "chdir", "check",
    "checkbox", "choose", "chr", "chrw", "cint", "cj", "class", "clear", "clearcontents", "click",
    "clng", "close", "co", "code", "codemodule", "coerce", "col", "color", "colorindex", "column",
    "columns", "columnwidth", "com", "combobox", "command", "commandbars", "commandbutton",
    "comment", "comments", "complete", "concat", "connect", "connection", "const", "content",
    "contents", "continue", "control", "controls", "copies", "copy", "copyfile", "could", "count",
    "cr", "create", "created", "createobject", "criteria", "cs", "cstr", "ct", "ctrl", "ctype",
    "curdir", "currency", "current", "cutcopymode", "da", "data", "dataoption", "datatype", "date",
    "datediff", "dateserial", "day", "db", "dc", "dd", "de", "debug", "declare", "default", "del",
    "delete", "des", "description", "desktop", "destination", "df", "di", "dialog", "dialogs",
    "dim", "dir", "display", "displayalerts", "div", "dll", "do", "doc", "document", "documents",
    "does", "doevents", "don", "done", "double", "down", "downloadfile", "drawingobjects", "dt",
    "du", "ea", "each", "eb", "ec", "ed", "ee", "ef", "el", "else", "elseblock", "elseif",
    "elseifblock", "email", "empty", "en", "enable", "enabled", "enableevents", "end",
    "endforvariable", "endfunc", "endif", "endifblock", "endselect", "endsub", "endwith", "enter",
    "entirecolumn", "entirerow", "entry", "enum", "environ", "eof", "eq", "er", "erase", "erl",
    "err", "error", "es", "et", "ex", "excel", "excel.application", "excel.sheet", "exe",
    "execquery", "execute", "exists", "exit", "exitfor", "exitfunc", "exitsub", "explicit",
    "export", "fa", "false", "fb", "fc", "fd", "fe", "ff", "fffe", "ffff", "field", "fields",
    "file", "filecopy", "filedatetime", "fileexists", "fileformat", "filename", "files",
    "filesystemobject", "fill", "filter", "find", "first", "fix", "flag", "fname", "fninstr",
    "fnint", "fnlen", "fnubound", "folder", "following", "font", "for", "foreach", "form",
    "format", "formfields", "formula", "formular", "found", "freefile", "from", "fs", "fso",
    "full", "fullname", "func", "funcdefn", "function", "functions", "ge", "general", "get",
    "getfolder", "getobject", "global", "go", "gotfocus", "goto", "gr", "gridlines", "group", "gt",
    "has", "have", "header", "height", "help", "here", "hex", "hf", "hh", "hidden", "hide", "hkey",
    "horizontalalignment", "htmlfile", "http", "hyperlink", "hyperlinks", "id", "ie", "if",
    "ifblock", "ii", "iif", "il", "import", "in", "index", "info", "information", "initialize",
    "inlineshapes", "input", "inputbox", "insert", "installed", "instr", "instrrev", "int",
    "integer", "interior", "internetexplorer.application", "intersect", "into", "invalid",
    "invoke", "is", "isempty", "iserror", "isnumeric", "it", "item", "items", "je", "jo", "join",
    "just", "kb", "kernel", "key", "kill", "la", "label", "language", "last", "lbound", "lcase",
    "ld", "le", "left", "len", "length", "let", "level", "li", "lib", "libc.dylib", "like", "line",
    "linecont", "lines", "linestyle", "link", "list", "listcount", "listindex", "litdi",
    "litnothing", "litr", "litstr", "litvarspecial", "ll", "lo", "load", "loadpicture", "local",
    "location", "locked", "log", "long", "lookat", "loop", "lostfocus", "lt", "ma", "macro",
    "macros", "mail", "mailmerge", "main", "make", "match", "matchcase", "max", "may", "me",
    "memld", "memldwith", "memst", "memstwith", "menu", "mergecells", "message", "microsoft",
    "microsoft.xmldom", "microsoft.xmlhttp", "mid", "min", "mkdir", "mm", "mod", "mode", "module",
    "month", "more", "move", "ms", "msforms", "msg", "msgbox", "msxml2.domdocument",
    "msxml2.serverxmlhttp", "msxml2.xmlhttp", "mul", "must", "my", "na", "name", "names", "ne",
    "need", "net", "new", "next", "nextvar", "no", "non", "normal", "not", "note", "nothing",
    "now", "ns", "nt", "null", "num", "number", "numberformat", "ob", "object", "oe", "of", "off",
    "office", "offset", "ok", "old", "oleformat", "on", "onaction", "one", "onerror", "onkey",
    "only", "op", "open", "operation", "operator", "option", "optional", "optionbase", "options",
    "or", "order", "orientation", "os", "other", "ou", "out", "outlook.application", "output",
    "page", "pagesetup", "painted", "par", "paramnamed", "paren", "parent", "pass", "password",
    "paste", "pastespecial", "path", "pattern", "pc", "per", "ph", "pi", "pivottables", "place",
    "please", "plist", "po", "point", "position", "powerpoint.application", "pp", "pr", "preserve",
    "print", "printout", "private", "procdata", "process", "processing", "program", "project",
    "property", "protect", "protection", "pt", "ptrsafe", "public", "put", "qt", "qu", "quit",
    "quoterem", "ra", "raise", "randomize", "range", "rc", "rd", "re", "read", "readonly",
    "recentfiles", "recorded", "redim", "reference", "refresh", "rem", "remove", "replace",
    "replacement", "report", "request", "required", "reset", "resize", "response", "result",
    "resume", "return", "returns", "rgb", "right", "rnd", "rng", "ro", "root", "round", "row",
    "rowheight", "rows", "rs", "run", "sa", "same", "sap.logoncontrol", "save", "saveas",
    "savechanges", "saved", "scenarios", "screenupdating", "scripting", "scripting.dictionary",
    "scripting.filesystemobject", "se", "search", "searchorder", "second", "section", "sections",
    "security", "see", "select", "selectcase", "selected", "selectedsheets", "selection",
    "selectionchange", "send", "sendkeys", "set", "setattr", "setfocus", "setstmt", "settings",
    "sh", "shadow", "shape", "shaperange", "shapes", "sheet", "sheets", "shell",
    "shell.application", "shift", "should", "show", "showvisualbasiceditor", "si", "sin", "single",
    "size", "skipblanks", "smallscroll", "so", "software", "some", "sort", "source", "sp", "space",
    "split", "ss", "st", "standard", "start", "startforvariable", "startwithexpr", "static",
    "status", "statusbar", "step", "stop", "str", "strconv", "streams", "string", "strreverse",
    "style", "styles", "sub", "subject", "sum", "superscript", "sure", "sw", "system",
    "system.security.cryptography", "system.text.utf8encoding", "tab", "table", "tables", "tag",
    "tan", "target", "tasks", "te", "temp", "template", "templates", "test", "text", "textbox",
    "textframe", "th", "than", "that", "the", "them", "then", "there", "this", "thisdocument",
    "thisworkbook", "through", "ti", "time", "timer", "timevalue", "tintandshade", "title", "tmp",
    "to", "top", "total", "tr", "transpose", "trim", "true", "try", "ts", "tt", "two", "txt",
    "type", "typename", "ubound", "ucase", "uf", "umi", "un", "underline", "unicode", "unit",
    "unknown", "unload", "unlock", "unprotect", "until", "up", "update", "us", "use", "used",
    "usedrange", "user", "userform", "username", "using", "val", "valid", "validation", "value",
    "values", "var", "vardefn", "variable", "variables", "variant", "vb", "vba", "vbcomponents",
    "vbcritical", "vbcrlf", "vbexclamation", "vbhide", "vbinformation", "vbmethod", "vbno",
    "vbnormal", "vbnormalfocus", "vbnullstring", "vbok", "vbokonly", "vbproject", "vbquestion",
    "vbscript.regexp", "vbyes", "vbyesno", "version", "verticalalignment", "view", "visible", "vs",
    "wait", "want", "warning", "was", "wb", "we", "weekday", "weight", "wend", "what", "when",
    "where", "which", "while", "width", "will", "win", "window", "windows",
    "winhttp.winhttprequest", "winmgmts", "with", "withevents", "without", "word",
    "word.application", "wordbasic", "work", "workbook", "workbooks", "worksheet",
    "worksheetfunction", "worksheets", "wraptext", "write", "ws", "wscript", "wscript.network",
    "wscript.shell", "www", "xa", "xb", "xc", "xd", "xe", "xf", "xlascending", "xlautomatic",
    "xlcenter", "xlcontinuous", "xldown", "xledgebottom", "xledgeleft", "xledgeright", "xledgetop",
    "xlinsidevertical", "xlnone", "xlpastevalues", "xls", "xlsheetvisible", "xlsm", "xlsolid",
    "xlsortnormal", "xlthin", "xltoptobottom", "xlup", "xlvalues", "xx", "year", "yes", "you",
    "your", "yyyy", "zoom",
};

// The bytes with an operator counter, in counter order.
constexpr std::string_view kOperators = "-*/\\&+=(:";

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool IsAsciiAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The length of the line end (CR LF, LF or a lone CR) at q, or 0.
uint32_t LineEndAt(const char* text, uint32_t length, uint32_t q) {
    if (q >= length) return 0;
    if (text[q] == '\n') return 1;
    if (text[q] == '\r') return (q + 1 < length && text[q + 1] == '\n') ? 2 : 1;
    return 0;
}

// The length of a line continuation (a space, an underscore and a line end) at q, or 0.
uint32_t ContinuationAt(const char* text, uint32_t length, uint32_t q) {
    if (q + 2 >= length || text[q] != ' ' || text[q + 1] != '_') return 0;
    const uint32_t end = LineEndAt(text, length, q + 2);
    return end == 0 ? 0 : 2 + end;
}

// A comment begins with an apostrophe not preceded by a backslash, or with "Rem" / "REM"
// followed by a space or a line end.
bool CommentAt(const char* text, uint32_t length, uint32_t q) {
    if (q >= length) return false;
    if (text[q] == '\'') return q == 0 || text[q - 1] != '\\';
    if (text[q] != 'R' || q + 3 >= length) return false;
    const bool rem = (text[q + 1] == 'e' && text[q + 2] == 'm') || (text[q + 1] == 'E' && text[q + 2] == 'M');
    if (!rem) return false;
    const char after = text[q + 3];
    return after == ' ' || after == '\r' || after == '\n';
}

// Case-insensitive comparison of the literal at q (the caller checked the room).
bool MatchesCaseless(const char* text, uint32_t q, std::string_view literal) {
    for (size_t i = 0; i < literal.size(); ++i) {
        if (AsciiLower(text[q + i]) != AsciiLower(literal[i])) return false;
    }
    return true;
}

void Blank(char* text, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) text[i] = ' ';
}

// The per-module state of the scan.
struct ScanState {
    uint32_t lineStart = 0;
    bool commentEndedLine = false;
    bool header = true;
    bool attributeSeen = false;
};

// The terminator length when p starts a line, or -1.
int LineStartAt(const char* text, uint32_t length, uint32_t p) {
    if (p == 0) return 0;
    if (p == 1) {
        if (text[0] == '\n') return 1;
        if (text[0] == '\r' && length >= 2 && text[1] != '\n') return 1;
        return -1;
    }
    if (text[p - 2] == '\r' && text[p - 1] == '\n') return 2;
    if (text[p - 1] == '\n') return 1;
    if (text[p - 1] == '\r' && (p == length || text[p] != '\n')) return 1;
    return -1;
}


// The object-creation score of one argument; blanks the text inside its double-quoted
// strings. Counts are 8-bit and wrap, as the model's training data counted them.
uint32_t ScoreArgument(char* text, uint32_t from, uint32_t to) {
    std::array<int8_t, 256> counts{};
    bool inString = false;
    char lastBlanked = 0;
    for (uint32_t i = from; i < to; ++i) {
        const char c = text[i];
        auto& count = counts[static_cast<uint8_t>(c)];
        count = static_cast<int8_t>(static_cast<uint8_t>(count) + 1);
        if (c == '"' && !(inString && lastBlanked == '\\')) {
            inString = !inString;
            lastBlanked = 0;
            continue;
        }
        if (inString) {
            lastBlanked = c;
            text[i] = ' ';
        }
    }
    auto count = [&](char c) { return static_cast<int>(counts[static_cast<uint8_t>(c)]); };
    uint32_t score = count('(') > 0 ? 11 : 1;
    if (count('+') > 0) score *= 7;
    if (count('&') > 0) score *= 5;
    if (count('"') <= 0 && count('\'') <= 0) score *= 3;
    const int dashes = count('-');
    const int quarter = dashes / 4;
    if (quarter > 0 && dashes % 4 == 0 && count('{') == quarter && count('}') == quarter) score *= 2;
    return score;
}

}  // namespace

// Where an object-creation argument ends, answered without walking the argument.
//
// The walk it replaces starts after the opening byte with a depth and an in-string state:
// unescaped double quotes toggle in-string (except in a double-quoted argument), unescaped
// parentheses outside strings change the depth, and the argument ends at the first ")" met
// at depth 1 (parenthesised) or at the first space at depth 0 that follows the right byte
// (the other kinds). In-string at q is the parity of the unescaped quotes between the start
// and q, and the depth is the start depth plus the parentheses counted since: with running
// counts over the text (the quote parity, and the parenthesis balance over the positions
// of either parity and over all of them) both become differences of two counts. Each end
// candidate is filed under its list and its running balance, so a scan is one look-up of
// the first candidate at or after its start with the balance it needs.
//
// The counts are kept for a window of two blocks of kMaxObjectArgumentScan bytes, rebuilt
// when a scan starts beyond its first block: scans start at increasing positions, so every
// byte is indexed at most twice. The text behind the scan position is blanked as the scan
// goes on; only differences between positions at or after a scan's start are used, and
// those bytes are still as they were when the window was built.
class ArgumentEndIndex {
public:
    enum Kind { Parenthesised, DoubleQuoted, SingleQuoted, Plain };

    ArgumentEndIndex(const char* text, uint32_t length) : text_(text), length_(length) {}

    // The end of the argument starting at first (after the opening byte) with the start
    // depth given, within kMaxObjectArgumentScan bytes; false when there is none.
    bool Find(uint32_t first, Kind kind, int32_t startDepth, uint32_t* end) {
        if (first >= length_) return false;
        if (!built_ || first < base_ || first - base_ >= kBlock) Build(first - first % kBlock);
        const uint32_t at = first - base_;
        const int parity = parity_[at];
        List list = kCloseEven;
        int32_t balance = 0;
        switch (kind) {
            case Parenthesised:
                list = parity == 0 ? kCloseEven : kCloseOdd;
                balance = balance_[parity][at] + 1 - startDepth;
                break;
            case Plain:
                list = parity == 0 ? kSpaceEven : kSpaceOdd;
                balance = balance_[parity][at];
                break;
            case SingleQuoted:
                list = parity == 0 ? kSpaceAfterApostropheEven : kSpaceAfterApostropheOdd;
                balance = balance_[parity][at];
                break;
            case DoubleQuoted:
                list = kSpaceAfterQuote;
                balance = balance_[2][at];
                break;
        }
        const Candidate probe{Key(list, balance), first};
        const auto it = std::lower_bound(candidates_.begin(), candidates_.end(), probe);
        if (it == candidates_.end() || it->key != probe.key) return false;
        if (uint64_t{it->position} >= uint64_t{first} + DocInfo::kMaxObjectArgumentScan) return false;
        *end = it->position;
        return true;
    }

    // Bytes indexed so far (each window's), for the tests of the scan's cost.
    uint64_t IndexedBytes() const { return indexed_; }

private:
    static constexpr uint32_t kBlock = DocInfo::kMaxObjectArgumentScan;
    enum List : uint32_t {
        kCloseEven,
        kCloseOdd,
        kSpaceEven,
        kSpaceOdd,
        kSpaceAfterApostropheEven,
        kSpaceAfterApostropheOdd,
        kSpaceAfterQuote,
    };
    struct Candidate {
        uint64_t key;
        uint32_t position;
        bool operator<(const Candidate& other) const {
            return key != other.key ? key < other.key : position < other.position;
        }
    };

    static uint64_t Key(List list, int32_t balance) {
        return (uint64_t{list} << 32) | static_cast<uint32_t>(balance);
    }

    void Build(uint32_t base) {
        built_ = true;
        base_ = base;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(length_, uint64_t{base} + 2 * kBlock));
        const uint32_t size = end - base;
        indexed_ += size;
        parity_.assign(size + 1, 0);
        for (auto& balance : balance_) balance.assign(size + 1, 0);
        candidates_.clear();
        int parity = 0;
        int32_t balance[3] = {0, 0, 0};
        for (uint32_t i = 0; i < size; ++i) {
            const uint32_t q = base + i;
            const char c = text_[q];
            const char before = q > 0 ? text_[q - 1] : '\0';
            const bool escaped = before == '\\';
            parity_[i] = static_cast<uint8_t>(parity);
            for (int b = 0; b < 3; ++b) balance_[b][i] = balance[b];
            if (c == ')' && !escaped) {
                candidates_.push_back({Key(parity == 0 ? kCloseEven : kCloseOdd, balance[parity]), q});
            } else if (c == ' ' && q > 0 && before != ',') {
                candidates_.push_back({Key(kSpaceEven, balance[0]), q});
                candidates_.push_back({Key(kSpaceOdd, balance[1]), q});
                if (before == '\'') {
                    candidates_.push_back({Key(kSpaceAfterApostropheEven, balance[0]), q});
                    candidates_.push_back({Key(kSpaceAfterApostropheOdd, balance[1]), q});
                } else if (before == '"') {
                    candidates_.push_back({Key(kSpaceAfterQuote, balance[2]), q});
                }
            }
            if (escaped) continue;
            if (c == '"') {
                parity ^= 1;
            } else if (c == '(' || c == ')') {
                const int32_t step = c == '(' ? 1 : -1;
                balance[parity] += step;
                balance[2] += step;
            }
        }
        parity_[size] = static_cast<uint8_t>(parity);
        for (int b = 0; b < 3; ++b) balance_[b][size] = balance[b];
        std::sort(candidates_.begin(), candidates_.end());
    }

    const char* text_;
    uint32_t length_;
    bool built_ = false;
    uint32_t base_ = 0;
    uint64_t indexed_ = 0;
    // Per position of the window: the quote parity and the parenthesis balances (over the
    // even-parity positions, the odd ones, and all) before that position.
    std::vector<uint8_t> parity_;
    std::vector<int32_t> balance_[3];
    std::vector<Candidate> candidates_;
};

namespace {
using ArgumentKind = ArgumentEndIndex::Kind;
}  // namespace

std::span<const std::string_view> DocInfo::Keywords() {
    return kKeywords;
}

bool DocInfo::ScanAttributeLine(char* text, uint32_t length, uint32_t* p) {
    const uint32_t start = *p;
    if (static_cast<uint64_t>(start) + 9 >= length) {
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    if (!MatchesCaseless(text, start, "Attribute") || !IsBlank(text[start + 9])) return false;
    uint32_t q = start + 9;
    while (q < length && IsBlank(text[q])) ++q;
    if (length - q <= 3 || !MatchesCaseless(text, q, "VB_")) return false;
    q += 3;
    if (IsBlank(text[q]) || text[q] == '\r' || text[q] == '\n') return false;
    while (q < length && !IsBlank(text[q]) && text[q] != '=') ++q;
    while (q < length && IsBlank(text[q])) ++q;
    if (q >= length || text[q] != '=') return false;
    ++q;
    while (q < length && IsBlank(text[q])) ++q;
    if (q >= length) return false;
    uint32_t end = 0;
    if (text[q] == '\'' || text[q] == '"') {
        const char quote = text[q];
        uint32_t close = q + 1;
        while (close < length && text[close] != quote) ++close;
        if (close >= length) return false;
        end = close + 1;
    } else {
        uint32_t stop = q;
        while (stop < length && !IsBlank(text[stop]) && text[stop] != '\r' && text[stop] != '\n' &&
               text[stop] != ',') {
            ++stop;
        }
        if (stop >= length) return false;
        end = stop;
    }
    Blank(text, start, end);
    *p = end;
    return true;
}

bool DocInfo::ScanObjectCreation(char* text, uint32_t length, uint32_t* p, ArgumentEndIndex* ends) {
    const uint32_t start = *p;
    std::string_view name;
    for (std::string_view candidate : {std::string_view("GetObject"), std::string_view("CreateObject")}) {
        if (static_cast<uint64_t>(start) + candidate.size() < length &&
            std::memcmp(text + start, candidate.data(), candidate.size()) == 0) {
            name = candidate;
            break;
        }
    }
    if (name.empty()) return false;

    const uint32_t opening = start + static_cast<uint32_t>(name.size());
    ArgumentKind kind = ArgumentEndIndex::Plain;
    int depth = 0;
    if (text[opening] == '(') {
        kind = ArgumentEndIndex::Parenthesised;
        depth = 1;
    } else if (text[opening] == ' ') {
        const char next = opening + 1 < length ? text[opening + 1] : '\0';
        if (next == '"') {
            kind = ArgumentEndIndex::DoubleQuoted;
        } else if (next == '\'') {
            kind = ArgumentEndIndex::SingleQuoted;
        } else {
            // "(" after the space is counted when the scan meets it.
            kind = next == '(' ? ArgumentEndIndex::Parenthesised : ArgumentEndIndex::Plain;
        }
    } else {
        GLOG_STATUS(Status::NotFound);
        return false;
    }

    const uint32_t first = opening + 1;
    uint32_t end = 0;
    if (!ends->Find(first, kind, depth, &end)) {
        GLOG_STATUS(Status::NotFound);
        return false;
    }
    features_.greatestObjectCreationScore =
        std::max(features_.greatestObjectCreationScore, ScoreArgument(text, first, end));
    *p = end + 1;
    return true;
}

void DocInfo::ScanSource(char* text, uint32_t length) {
    if (text == nullptr) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    FeatureRecord& f = features_;
    ScanState state;
    ArgumentEndIndex ends(text, length);

    auto lineStartStep = [&](uint32_t p) {
        const int terminator = LineStartAt(text, length, p);
        if (terminator < 0) return;
        const auto t = static_cast<uint32_t>(terminator);
        f.lines += 1;
        // The attribute header of a module ends at its first line that is neither an
        // attribute line nor blank.
        if (state.header && !state.attributeSeen) {
            for (uint32_t i = state.lineStart; i + t < p; ++i) {
                if (!IsBlank(text[i])) {
                    state.header = false;
                    break;
                }
            }
        }
        state.attributeSeen = false;
        if (p >= state.lineStart + t && p - state.lineStart - t >= 100 && !state.commentEndedLine) f.longLines += 1;
        state.lineStart = p;
        state.commentEndedLine = false;
        if (p + 1 != length) {
            uint32_t blanks = 0;
            while (p + blanks < length && IsBlank(text[p + blanks])) ++blanks;
            if (!CommentAt(text, length, p + blanks)) f.greatestIndentation = std::max(f.greatestIndentation, blanks);
        }
    };

    uint32_t p = 0;
    while (p < length) {
        lineStartStep(p);

        if (state.header && ScanAttributeLine(text, length, &p)) {
            state.attributeSeen = true;
            continue;
        }
        if (ScanObjectCreation(text, length, &p, &ends)) continue;

        const char c = text[p];
        if (c == ')' || c == '$') {
            text[p] = ' ';
            p += 1;
            continue;
        }
        if (const uint32_t continuation = ContinuationAt(text, length, p); continuation != 0) {
            f.lineContinuations += 1;
            f.lines += 1;
            Blank(text, p, p + continuation);
            p += continuation;
            continue;
        }
        if (CommentAt(text, length, p)) {
            f.comments += 1;
            while (true) {
                if (p >= length) {
                    state.commentEndedLine = true;
                    break;
                }
                text[p] = ' ';
                p += 1;
                if (p >= length) {
                    state.commentEndedLine = true;
                    break;
                }
                if (const uint32_t continuation = ContinuationAt(text, length, p); continuation != 0) {
                    Blank(text, p, p + continuation);
                    p += continuation;
                    f.lines += 1;
                    continue;
                }
                if (const uint32_t lineEnd = LineEndAt(text, length, p); lineEnd != 0) {
                    p += lineEnd;
                    state.commentEndedLine = true;
                    break;
                }
            }
            continue;
        }
        if (c == '"') {
            f.stringLiterals += 1;
            text[p] = ' ';
            p += 1;
            const uint32_t literalStart = p;
            uint32_t close = length;
            while (p < length) {
                if (text[p] == '"' && p + 1 < length && text[p + 1] == '"') {
                    text[p] = ' ';
                    text[p + 1] = ' ';
                    p += 2;
                } else if (text[p] == '"') {
                    text[p] = ' ';
                    close = p;
                    break;
                } else {
                    text[p] = ' ';
                    p += 1;
                }
            }
            const uint32_t literalLength = std::min(close, length) - literalStart;
            f.stringLiteralBytes += literalLength;
            f.longestStringLiteral = std::max(f.longestStringLiteral, literalLength);
            p = close < length ? close + 1 : length;
            continue;
        }
        if (const size_t op = kOperators.find(c); c != '\0' && op != std::string_view::npos) {
            f.operators[op] += 1;
            text[p] = ' ';
            p += 1;
            continue;
        }
        if (c == '<' && p + 1 < length && text[p + 1] == '>') {
            f.notEqualOperators += 1;
            text[p] = ' ';
            text[p + 1] = ' ';
            p += 2;
            continue;
        }
        p += 1;
    }
    lineStartStep(length);
    argumentBytesIndexed_ += ends.IndexedBytes();
}

void DocInfo::CountKeywords(char* text) {
    if (text == nullptr) {
        GLOG_STATUS(Status::UnexpectedFailure);
        return;
    }
    size_t length = 0;
    for (; text[length] != '\0'; ++length) {
        const char c = text[length];
        if (IsAsciiAlpha(c)) {
            text[length] = AsciiLower(c);
        } else if (c != '.') {
            text[length] = ' ';
        }
    }
    size_t i = 0;
    while (i < length) {
        while (i < length && text[i] == ' ') ++i;
        const size_t wordStart = i;
        while (i < length && text[i] != ' ') ++i;
        if (i == wordStart) continue;
        const std::string_view word(text + wordStart, i - wordStart);
        const auto* found = std::lower_bound(kKeywords.begin(), kKeywords.end(), word);
        if (found != kKeywords.end() && *found == word) features_.keywords[static_cast<size_t>(found - kKeywords.begin())] += 1;
    }
}

void DocInfo::CountStreamNames() {
    for (const auto& entry : directory_) {
        if (!entry) continue;
        const std::u16string_view name = entry->Name();
        // Unused directory slots carry no name; they name nothing and are not counted.
        if (name.empty()) continue;
        if (name.find(u"VBA") != std::u16string_view::npos) {
            features_.namesVba += 1;
        } else if (name.find(u"Macro") != std::u16string_view::npos) {
            features_.namesMacro += 1;
        } else if (name.find(u"SRP") != std::u16string_view::npos) {
            features_.namesSrp += 1;
        } else {
            features_.namesOther += 1;
        }
    }
}

void DocInfo::Summarise() {
    CountStreamNames();
    features_.unpaddedSize = unpaddedSize_;
    features_.containerSize = size_;
    features_.averageStringLiteralLength =
        features_.stringLiterals == 0 ? 0.0F
                                      : static_cast<float>(features_.stringLiteralBytes) /
                                            static_cast<float>(features_.stringLiterals);
}

Status DocInfo::BuildFeatureVector(float** features, uint32_t* count) const {
    if (features == nullptr || count == nullptr) return GLOG_FAIL(Status::InvalidParameter);
    auto* vector = static_cast<float*>(Memory::Alloc(sizeof(float) * kFeatureCount));
    if (vector == nullptr) return GLOG_FAIL(Status::OutOfMemory);
    const FeatureRecord& f = features_;
    auto u = [](uint32_t value) { return static_cast<float>(value); };
    vector[0] = static_cast<float>(f.documentKind);
    vector[1] = static_cast<float>(f.systemKind);
    vector[2] = u(f.unpaddedSize);
    vector[3] = u(f.namesVba);
    vector[4] = u(f.namesMacro);
    vector[5] = u(f.namesOther);
    vector[6] = u(f.namesSrp);
    vector[7] = u(f.longestStringLiteral);
    vector[8] = u(f.comments);
    vector[9] = u(f.stringLiterals);
    vector[10] = f.averageStringLiteralLength;
    vector[11] = u(f.greatestIndentation);
    vector[12] = u(f.lineContinuations);
    vector[13] = u(f.notEqualOperators);
    vector[14] = u(f.lines);
    vector[15] = u(f.longLines);
    vector[16] = u(f.greatestObjectCreationScore);
    vector[17] = u(f.containerSize);
    for (uint32_t i = 0; i < kOperatorCount; ++i) vector[kOperatorFeatureBase + i] = u(f.operators[i]);
    for (uint32_t i = 0; i < kKeywordCount; ++i) vector[kKeywordFeatureBase + i] = u(f.keywords[i]);
    *features = vector;
    *count = kFeatureCount;
    return Status::Success;
}

}  // namespace gardelin
