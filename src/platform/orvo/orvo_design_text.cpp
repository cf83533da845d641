// Reading a design description: a line pass that builds the intermediate form and a check pass
// over the whole form. Both collect errors and go on, so that one run reports everything.

#include "chd/orvo/orvo_design_text.h"
#include "chd/orvo/orvo_model.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <utility>

namespace {

// ---------------------------------------------------------------------------------------------
// Tokens

struct Token {
    // Holds the text with its escapes resolved and the outer quotes gone. An empty text can only
    // come from a quoted "", because a bare word has at least one character.
    std::string text;
    // Keeps "fixed" in quotes apart from the bare word fixed. The leading word of a statement, the
    // type word and the options count as keywords only when this is false.
    bool quoted = false;
};

// The newline is missing because read() cuts the text at it before tokenizing. A newline inside a
// token therefore comes from the escape \n in a quoted text.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v';
}

// Splits one line into tokens; a '#' outside quotes starts a comment. Returns false with a
// message when a quoted token is malformed.
bool tokenize(std::string const& line, size_t from, std::vector<Token>& out, std::string& err) {
    // Tokens found before an error stay in out, so a caller has to drop the whole list when the
    // result is false. read() does so by making a new list for each line.
    size_t i = from;
    size_t const n = line.size();
    while (i < n) {
        while (i < n && is_space(line[i])) ++i;
        if (i >= n || line[i] == '#')
            return true;
        Token tok;
        if (line[i] != '"') {
            // A '#' ends a bare word even without a space before it: A#B gives the word A, and the
            // rest is a comment. A name that holds '#' has to be quoted.
            while (i < n && !is_space(line[i]) && line[i] != '#' && line[i] != '"') {
                tok.text += line[i++];
            }
            // The word loop stops at a quote without consuming it. If that were let through, ab"c"
            // would turn into the two tokens ab and c, with no hint that they were written as one.
            if (i < n && line[i] == '"') {
                err = "a quote inside a word; quote the whole word";
                return false;
            }
            out.push_back(std::move(tok));
            continue;
        }
        tok.quoted = true;
        ++i;
        // The loop below ends in two ways, at the closing quote or at the end of the line, and
        // this flag tells them apart afterwards.
        bool closed = false;
        while (i < n) {
            char c = line[i++];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c != '\\') {
                tok.text += c;
                continue;
            }
            // A backslash as the last character has nothing to escape. Leaving the loop here keeps
            // closed false, so the line is reported as unterminated and line[i] is not read past
            // the end.
            if (i >= n)
                break;
            char e = line[i++];
            switch (e) {
                case 'n':
                    tok.text += '\n';
                    break;
                case 't':
                    tok.text += '\t';
                    break;
                case '"':
                    tok.text += '"';
                    break;
                case '\\':
                    tok.text += '\\';
                    break;
                default:
                    err = std::string("unknown escape \\") + e + " in a quoted text";
                    return false;
            }
        }
        if (!closed) {
            err = "unterminated quoted text";
            return false;
        }
        // The next character must be a space, a comment or the end of the line. Both "a"b and
        // "a""b" are refused, so two texts cannot be run together by a forgotten space.
        if (i < n && !is_space(line[i]) && line[i] != '#') {
            err = "a quoted text must be followed by a space";
            return false;
        }
        out.push_back(std::move(tok));
    }
    return true;
}

std::string quote(std::string const& s) {
    return "\"" + s + "\"";
}

// Names of design objects never hold white space or control characters, and never a '/', the
// path separator. Names of pins, instances and nets hold no '.' either ("I1.A" names a pin).
bool plain_name(std::string const& s, bool allow_dot) {
    if (s.empty())
        return false;
    // The bytes are compared as unsigned char, so those from 0x80 up, as in UTF-8 names, lie above
    // ' ' and pass. With a signed char they would be negative and fail the test for control
    // characters.
    for (unsigned char c : s) {
        if (c <= ' ' || c == 0x7f || c == '/')
            return false;
        if (!allow_dot && c == '.')
            return false;
    }
    return true;
}

// Looser than plain_name: a property name may hold spaces, '/' and '.', because it is not split
// into a path or an INST.PIN pair. Control characters and the empty name are still refused.
bool prop_name_ok(std::string const& s) {
    if (s.empty())
        return false;
    for (unsigned char c : s) {
        if (c < ' ' || c == 0x7f)
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Value types

struct Type_word {
    char const* word;
    long code;
};

// This table is the whole set of type words a description can use. A new type needs a row here,
// and value_spec then decides from its code how the value is read.
Type_word const k_type_words[] = {
    {"string", ORVO_TEXT_STRING},    {"int", ORVO_TEXT_INTEGER},
    {"real", ORVO_TEXT_REAL},        {"null", ORVO_TEXT_NULL},
    {"int7", ORVO_TEXT_INTEGER7},    {"ext100", ORVO_TEXT_EXT_100},
    {"ext200", ORVO_TEXT_EXT_200},   {"ext400", ORVO_TEXT_EXT_400},
    {"ext1000", ORVO_TEXT_EXT_1000}, {"ext2000", ORVO_TEXT_EXT_2000},
    {"ext4000", ORVO_TEXT_EXT_4000},
};

// The match is exact and case-sensitive. On failure code keeps its old value, so callers must look
// at the result first.
bool type_from_word(std::string const& w, long& code) {
    for (auto const& t : k_type_words) {
        if (w == t.word) {
            code = t.code;
            return true;
        }
    }
    return false;
}

// Takes the whole string as one number or refuses it, leaving out untouched on failure. The range
// is that of long, which differs between platforms.
bool parse_long(std::string const& s, long& out) {
    if (s.empty())
        return false;
    char const* begin = s.c_str();
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would make
    // a good number look out of range.
    errno = 0;
    // The base is chosen here instead of passing 0 to strtol, which would read a leading zero as
    // octal. So "010" is 10 and "0x10" is 16. A sign before the prefix is not taken as
    // hexadecimal: "-0x10" is read in base 10, stops at the x and is refused.
    bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    long v = std::strtol(begin, &end, hex ? 16 : 10);
    if (errno == ERANGE || end == begin || *end != '\0')
        return false;
    // strtol skips leading blanks, so without this test a quoted " 5" would pass as 5.
    if (is_space(s[0]))
        return false;
    out = v;
    return true;
}

// A decimal number: [+-] digits [. digits] [e|E [+-] digits], with at least
// one digit before the exponent. strtod alone would also take hexadecimal
// ("0x1p4"), "inf" and "nan".
bool is_decimal_real(std::string const& s) {
    // Traced on "1.5e-3": one digit, the point and one more digit give mantissa 2, then the
    // exponent sign and one digit bring i to 6, which is n. ".5" and "5." pass too, while "." has
    // no digit and "1e" has no exponent digit.
    std::size_t i = 0, n = s.size();
    // Moves the shared position i past a run of digits and answers how many there were, so a
    // result of 0 means that i did not move.
    auto digits = [&] {
        std::size_t from = i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
        return i - from;
    };
    if (i < n && (s[i] == '+' || s[i] == '-'))
        ++i;
    std::size_t mantissa = digits();
    if (i < n && s[i] == '.') {
        ++i;
        mantissa += digits();
    }
    if (mantissa == 0)
        return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-'))
            ++i;
        if (digits() == 0)
            return false;
    }
    // Anything left over makes the text invalid, such as the second point in "1.2.3" or a trailing
    // unit.
    return i == n;
}

// The form is checked before strtod sees the text, so the conversion only has to deal with range.
// out is written on success alone.
bool parse_real(std::string const& s, double& out) {
    if (!is_decimal_real(s))
        return false;
    char const* begin = s.c_str();
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(begin, &end);
    // Underflow into the subnormal range still gives the nearest value (4e-320);
    // overflow, and underflow to zero, do not.
    bool const range = errno == ERANGE && (v == 0.0 || !std::isfinite(v));
    // 1e400 comes back as infinity and is refused. 1e-400 comes back as zero with ERANGE and is
    // refused as well, while a written 0.0 is also zero but sets no ERANGE and passes.
    if (range || end == begin || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// The words must stay the same as those of orvo_text_model_kind_name, which the messages use to
// name a kind back to the user. kind is left as it was when the word is unknown.
bool kind_from_word(std::string const& w, Orvo_text_model_kind& kind) {
    static std::pair<char const*, Orvo_text_model_kind> const words[] = {
        {"valid", Orvo_text_model_kind::VALID},
        {"model", Orvo_text_model_kind::MODEL},
        {"schematic", Orvo_text_model_kind::SCHEMATIC},
        {"primitive", Orvo_text_model_kind::PRIMITIVE},
    };
    for (auto const& p : words) {
        if (w == p.first) {
            kind = p.second;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// The line pass

enum class Block { NONE, MODEL, PART, VIEWPOINT, BA, BROKEN };

// read() cuts the text into lines and tokens, and line() hands each one to top_level or to the
// handler of the open block. Handlers add to the last model, part or manager in desc_, so block_
// may name a kind of block only after its object has been appended. Names that refer to other
// objects are stored unresolved, since a declaration may follow its use; the Checker resolves them
// later.
class Line_reader {
  public:
    Line_reader(Orvo_design_desc& desc, std::vector<Orvo_text_error>& errors)
        : desc_(desc), errors_(errors) {}

    // Appends to desc_ and errors_ and restarts the line count, but leaves block_ and the sets of
    // broken names as they are. A reader is therefore good for one text.
    void read(std::string const& text);

    // Names whose declaration had an error: references to them are not reported again.
    std::set<std::string> const& broken_models() const { return broken_models_; }
    std::set<std::string> const& broken_parts() const { return broken_parts_; }

  private:
    // Stamps the message with line_, so it reports on the line being read; a problem that belongs
    // to an earlier line cannot go through it.
    void error(std::string msg) { errors_.push_back({line_, std::move(msg)}); }
    void line(size_t indent, std::vector<Token> const& toks);
    void top_level(std::vector<Token> const& toks);
    void model_header(std::vector<Token> const& toks);
    void part_header(std::vector<Token> const& toks);
    void symbol_line(std::vector<Token> const& toks);
    void viewpoint_header(std::vector<Token> const& toks);
    void ba_header(std::vector<Token> const& toks);
    void model_line(std::vector<Token> const& toks);
    void inst_line(Orvo_text_model& m, std::vector<Token> const& toks);
    bool inst_options(std::vector<Token> const& toks, Orvo_text_inst& in);
    void net_line(Orvo_text_model& m, std::vector<Token> const& toks);
    void part_line(size_t indent, std::vector<Token> const& toks);
    void interface_line(std::vector<Token> const& toks);
    void viewpoint_line(std::vector<Token> const& toks);
    void ba_line(std::vector<Token> const& toks);

    // Reads "NAME TYPE [VALUE] [fixed]" from toks[at]; owner is set by the caller.
    bool value_spec(std::vector<Token> const& toks, size_t at, Orvo_text_prop& prop);
    bool names(std::vector<Token> const& toks, size_t at, bool allow_dot, char const* what,
               std::vector<std::string>& out);
    bool expect_count(std::vector<Token> const& toks, size_t min, size_t max, char const* usage);

    Orvo_design_desc& desc_;
    std::vector<Orvo_text_error>& errors_;
    int line_ = 0;
    // Says which handler gets the indented lines. It is BROKEN from the start of a top-level
    // statement until its header has been accepted, which keeps the lines below a refused header
    // from being reported one by one.
    Block block_ = Block::NONE;
    // Has a meaning only while in_interface_ is true: lines indented deeper than this belong to
    // the interface last opened.
    size_t interface_indent_ = 0;
    bool in_interface_ = false;
    std::set<std::string> broken_models_;
    std::set<std::string> broken_parts_;
};

void Line_reader::read(std::string const& text) {
    size_t pos = 0;
    line_ = 0;
    // pos moves to eol + 1 before any continue, so every path through the loop makes progress. For
    // "a\nb" the line ends are 1 and 3 and pos goes 0, 2, 4, where 4 is past the size of 3 and
    // ends the loop. An empty text gives one empty line, which is skipped.
    while (pos <= text.size()) {
        size_t eol = text.find('\n', pos);
        if (eol == std::string::npos)
            eol = text.size();
        std::string raw = text.substr(pos, eol - pos);
        ++line_;
        pos = eol + 1;
        // Drops the carriage return of a CRLF line end, so that it does not count as part of the
        // line.
        if (!raw.empty() && raw.back() == '\r')
            raw.pop_back();
        size_t indent = 0;
        bool tab = false;
        // A tab counts as one column here. That number has no reliable meaning against space
        // indentation, so a line with such a tab is refused further down instead of being placed
        // in a block by guess.
        while (indent < raw.size() && (raw[indent] == ' ' || raw[indent] == '\t')) {
            if (raw[indent] == '\t')
                tab = true;
            ++indent;
        }
        std::vector<Token> toks;
        std::string err;
        // A NUL has to be caught before the values are parsed: strtol and strtod stop at it, and
        // the test for a fully used string would then accept whatever came before it.
        if (raw.find('\0') != std::string::npos) {
            error("a NUL character in the line");
            continue;
        }
        if (!tokenize(raw, indent, toks, err)) {
            error(err);
            continue;
        }
        if (toks.empty())
            continue;
        // Tested after the empty line check, so blank lines and pure comment lines may be indented
        // with tabs without an error.
        if (tab) {
            error("a tab in the indentation; indent with spaces");
            continue;
        }
        this->line(indent, toks);
        if (eol == text.size())
            break;
    }
}

// Counts include the keyword itself, so "symbol NAME" is 2. SIZE_MAX as max means that there is no
// upper limit. On failure the error has been recorded already and the caller just returns.
bool Line_reader::expect_count(std::vector<Token> const& toks, size_t min, size_t max,
                               char const* usage) {
    if (toks.size() >= min && toks.size() <= max)
        return true;
    error(std::string(toks.size() < min ? "too few words" : "too many words") +
          "; expected: " + usage);
    return false;
}

// An invalid name is reported and left out, and the loop goes on with the rest. Its callers ignore
// the result and declare the good names, so one bad name in a pin list does not make the others
// unknown later.
bool Line_reader::names(std::vector<Token> const& toks, size_t at, bool allow_dot, char const* what,
                        std::vector<std::string>& out) {
    bool ok = true;
    for (size_t i = at; i < toks.size(); ++i) {
        if (!plain_name(toks[i].text, allow_dot)) {
            error(std::string("invalid ") + what + " name " + quote(toks[i].text));
            ok = false;
            continue;
        }
        out.push_back(toks[i].text);
    }
    return ok;
}

// at is the index of the property name: 2 after "prop OWNER" and "annot PATH", 1 in a viewpoint.
// In "prop . W real 1.5 fixed" the name is word 2, the type word 3 and the value word 4, then
// fixed takes i to 6, the word count. On failure prop may be half filled and must be thrown away.
bool Line_reader::value_spec(std::vector<Token> const& toks, size_t at, Orvo_text_prop& prop) {
    prop.line = line_;
    if (toks.size() < at + 2) {
        error("a property needs a name and a type");
        return false;
    }
    prop.name = toks[at].text;
    if (!prop_name_ok(prop.name)) {
        error("invalid property name " + quote(prop.name));
        return false;
    }
    std::string const& type_word = toks[at + 1].text;
    // The type word has to be bare. A quoted "int" is refused, which catches a value written where
    // the type belongs.
    if (toks[at + 1].quoted || !type_from_word(type_word, prop.type_code)) {
        error("unknown property type " + quote(type_word) + " of property " + quote(prop.name));
        return false;
    }
    size_t i = at + 2;
    // A null property has no value word, so i stays on the word after the type and "null fixed"
    // still finds its flag.
    if (prop.type_code != ORVO_TEXT_NULL) {
        if (i >= toks.size()) {
            error("property " + quote(prop.name) + " needs a value");
            return false;
        }
        // The word after the type is the value whatever it says, so "string fixed" stores the text
        // "fixed" and leaves the flag off. "string fixed fixed" gives both.
        std::string const& v = toks[i].text;
        // The order matters: text types are picked out first, by their code, then real, and
        // whatever remains is read as an integer. The text is taken as written and needs quotes
        // only if it holds spaces, '#', quotes or escapes.
        if (orvo_text_is_string_type(prop.type_code)) {
            prop.text = v;
        } else if (prop.type_code == ORVO_TEXT_REAL) {
            if (!parse_real(v, prop.real_value)) {
                error("invalid real value " + quote(v) + " of property " + quote(prop.name));
                return false;
            }
        } else if (!parse_long(v, prop.int_value)) {
            error("invalid integer value " + quote(v) + " of property " + quote(prop.name));
            return false;
        }
        ++i;
    }
    // A quoted "fixed" in this place is not the flag and falls through to the error for surplus
    // words.
    if (i < toks.size() && !toks[i].quoted && toks[i].text == "fixed") {
        prop.fixed = true;
        ++i;
    }
    if (i < toks.size()) {
        error("unexpected " + quote(toks[i].text) + " after the value of property " +
              quote(prop.name));
        return false;
    }
    return true;
}

void Line_reader::line(size_t indent, std::vector<Token> const& toks) {
    if (indent == 0) {
        // An unindented line ends any interface. If the flag survived into the next part, its
        // first indented line could go to interface_line, which takes the last interface of a part
        // that has none yet.
        in_interface_ = false;
        top_level(toks);
        return;
    }
    // The handlers take back() of the matching list without testing for empty. This holds because
    // a header sets block_ to its kind only after it has added the object.
    switch (block_) {
        case Block::NONE:
            error("an indented line outside any block");
            return;
        case Block::BROKEN:
            return;  // the block's own line was reported
        case Block::MODEL:
            model_line(toks);
            return;
        case Block::PART:
            part_line(indent, toks);
            return;
        case Block::VIEWPOINT:
            viewpoint_line(toks);
            return;
        case Block::BA:
            ba_line(toks);
            return;
    }
}

void Line_reader::top_level(std::vector<Token> const& toks) {
    // A quoted first word gives an empty keyword, which matches no statement, and the error
    // message then shows the original text. The conditional makes a temporary string, kept alive
    // by the const reference until the function ends.
    std::string const& kw = toks[0].quoted ? std::string() : toks[0].text;
    // Set before any header is read, so each early return in a header handler leaves the block
    // broken. A handler that succeeds overwrites it, and symbol_line sets NONE in either case.
    block_ = Block::BROKEN;
    if (kw == "model") {
        model_header(toks);
        return;
    }
    if (kw == "part") {
        part_header(toks);
        return;
    }
    if (kw == "symbol") {
        symbol_line(toks);
        return;
    }
    if (kw == "viewpoint") {
        viewpoint_header(toks);
        return;
    }
    if (kw == "ba") {
        ba_header(toks);
        return;
    }
    // Words that are known but only inside a block, so that a forgotten indentation gets a helpful
    // message. A new block statement should be added here as well as to its handler. "symbol" is
    // absent because it is also a top-level statement.
    static char const* const inner[] = {"pin",           "inst",           "net",
                                        "prop",          "interface",      "entry",
                                        "superseded_by", "primitive",      "primitive_exception",
                                        "param",         "conn_sensitive", "sld",
                                        "annot"};
    for (char const* w : inner) {
        if (kw == w) {
            error(quote(kw) + " belongs inside a block; indent it");
            return;
        }
    }
    error("unknown statement " + quote(toks[0].text));
}

// "model NAME KIND": opens a model block.
void Line_reader::model_header(std::vector<Token> const& toks) {
    Orvo_text_model m;
    m.line = line_;
    // When at least the name is there it is noted as broken, so one faulty header does not also
    // produce an "unknown model" error for each instance, entry or viewpoint that uses it.
    if (toks.size() != 3) {
        error("expected: model NAME KIND (KIND: valid, model, schematic or primitive)");
        if (toks.size() >= 2)
            broken_models_.insert(toks[1].text);
        return;
    }
    if (!plain_name(toks[1].text, true)) {
        error("invalid model name " + quote(toks[1].text));
        return;
    }
    if (!kind_from_word(toks[2].text, m.kind)) {
        error("unknown model kind " + quote(toks[2].text) +
              " (valid, model, schematic or primitive)");
        broken_models_.insert(toks[1].text);
        return;
    }
    m.name = toks[1].text;
    desc_.models.push_back(std::move(m));
    // Reached only with the model appended, which is what model_line relies on when it takes the
    // last model.
    block_ = Block::MODEL;
}

// "part NAME": opens a part block.
void Line_reader::part_header(std::vector<Token> const& toks) {
    if (!expect_count(toks, 2, 2, "part NAME"))
        return;
    if (!plain_name(toks[1].text, true)) {
        error("invalid part name " + quote(toks[1].text));
        // Instances and superseding interfaces store a part name unchecked, so they can carry this
        // same invalid name. Noting it here keeps their lookup from reporting it again.
        broken_parts_.insert(toks[1].text);
        return;
    }
    Orvo_text_part p;
    p.line = line_;
    p.name = toks[1].text;
    desc_.parts.push_back(std::move(p));
    block_ = Block::PART;
}

// "symbol NAME...": declares symbols; no block follows.
void Line_reader::symbol_line(std::vector<Token> const& toks) {
    // NONE instead of BROKEN: a symbol has no block, so an indented line below it is an error of
    // its own and is reported.
    block_ = Block::NONE;
    if (!expect_count(toks, 2, SIZE_MAX, "symbol NAME..."))
        return;
    std::vector<std::string> ns;
    names(toks, 1, true, "symbol", ns);
    for (auto& n : ns) desc_.symbols.push_back({line_, n});
}

// "viewpoint NAME top MODEL": opens the one viewpoint block.
void Line_reader::viewpoint_header(std::vector<Token> const& toks) {
    if (toks.size() != 4 || toks[2].text != "top" || toks[2].quoted) {
        error("expected: viewpoint NAME top MODEL");
        return;
    }
    // The description has room for one viewpoint. Returning here leaves the block broken, so the
    // lines of the second do not get mixed into the first.
    if (desc_.has_viewpoint) {
        error("a second viewpoint; the first is on line " + std::to_string(desc_.viewpoint.line));
        return;
    }
    if (!plain_name(toks[1].text, true)) {
        error("invalid viewpoint name " + quote(toks[1].text));
        return;
    }
    desc_.has_viewpoint = true;
    desc_.viewpoint.line = line_;
    desc_.viewpoint.name = toks[1].text;
    // The top model is stored without a lookup because it may be declared further down;
    // check_viewpoint looks it up once all models are known.
    desc_.viewpoint.top = toks[3].text;
    block_ = Block::VIEWPOINT;
}

// "ba NAME [file LOCATION] [detached]": opens a back-annotation manager block.
void Line_reader::ba_header(std::vector<Token> const& toks) {
    // The upper limit of 5 is the full form "ba NAME file LOCATION detached". The count alone does
    // not settle the order: "ba B detached file F" also has five words, but file is then left over
    // after detached and is reported below.
    if (!expect_count(toks, 2, 5, "ba NAME [file LOCATION] [detached]"))
        return;
    if (!plain_name(toks[1].text, true)) {
        error("invalid back-annotation manager name " + quote(toks[1].text));
        return;
    }
    Orvo_text_ba_mgr b;
    b.line = line_;
    b.name = toks[1].text;
    size_t i = 2;
    if (i < toks.size() && !toks[i].quoted && toks[i].text == "file") {
        if (i + 1 >= toks.size()) {
            error("'file' needs a location");
            return;
        }
        b.file = toks[i + 1].text;
        // Steps over the word and its location together, so that "detached" is looked for after
        // both.
        i += 2;
    }
    if (i < toks.size() && !toks[i].quoted && toks[i].text == "detached") {
        b.attached = false;
        ++i;
    }
    if (i < toks.size()) {
        error("unexpected " + quote(toks[i].text) +
              "; expected: ba NAME [file LOCATION] "
              "[detached]");
        return;
    }
    desc_.ba_mgrs.push_back(std::move(b));
    block_ = Block::BA;
}

void Line_reader::model_line(std::vector<Token> const& toks) {
    Orvo_text_model& m = desc_.models.back();
    std::string const& kw = toks[0].quoted ? std::string() : toks[0].text;
    if (kw == "pin") {
        if (!expect_count(toks, 2, SIZE_MAX, "pin NAME..."))
            return;
        std::vector<std::string> ns;
        names(toks, 1, false, "pin", ns);
        // Pins are appended, so several pin lines add up in the order written. Repeated names are
        // let through here and found by claim_child_names.
        for (auto& n : ns) m.pins.push_back({line_, n});
        return;
    }
    if (kw == "inst") {
        inst_line(m, toks);
        return;
    }
    if (kw == "net") {
        net_line(m, toks);
        return;
    }
    if (kw == "prop") {
        Orvo_text_prop p;
        if (toks.size() < 2) {
            error("expected: prop OWNER NAME TYPE [VALUE] [fixed]");
            return;
        }
        // The owner may be a pin, an instance or a net declared further down, so it is only
        // stored; check_model_prop_owners resolves it when the model is complete.
        p.owner = toks[1].text;
        if (value_spec(toks, 2, p))
            m.props.push_back(std::move(p));
        return;
    }
    error("unknown statement " + quote(toks[0].text) + " in model " + quote(m.name));
}

// "inst NAME part|model|prim TARGET [options]" of a schematic model.
void Line_reader::inst_line(Orvo_text_model& m, std::vector<Token> const& toks) {
    // Since instances are refused in every other kind of model, the hierarchy check can treat a
    // model that is not a schematic as a leaf.
    if (m.kind != Orvo_text_model_kind::SCHEMATIC) {
        error("instances belong in a schematic model; " + quote(m.name) + " is a " +
              orvo_text_model_kind_name(m.kind) + " model");
        return;
    }
    if (toks.size() < 4) {
        error(
            "expected: inst NAME part PART [interface IFACE] [check_context], "
            "inst NAME model MODEL [check_context] or inst NAME prim MODEL, each with "
            "[internal NAME]");
        return;
    }
    Orvo_text_inst in;
    in.line = line_;
    in.name = toks[1].text;
    if (!plain_name(in.name, false)) {
        error("invalid instance name " + quote(in.name));
        return;
    }
    // The form decides where the target is looked up: among the parts for "part", among the models
    // for the other two. It also decides which options inst_options accepts, so it has to be set
    // before that call.
    std::string const& how = toks[2].text;
    if (how == "part") {
        in.kind = Orvo_text_inst_kind::BY_REF;
    } else if (how == "model") {
        in.kind = Orvo_text_inst_kind::MODEL;
    } else if (how == "prim") {
        in.kind = Orvo_text_inst_kind::PRIMITIVE;
    } else {
        error("unknown instance form " + quote(how) + " (part, model or prim)");
        return;
    }
    in.target = toks[3].text;
    if (!inst_options(toks, in))
        return;
    m.insts.push_back(std::move(in));
}

// The options after an instance's target, each at most once: "interface IFACE" (of a part),
// "check_context" (not of a primitive), "internal NAME".
bool Line_reader::inst_options(std::vector<Token> const& toks, Orvo_text_inst& in) {
    // Starts after the four fixed words. Each condition holds the whole rule for its option,
    // including "not given before" and "an argument follows", so a repeated, misplaced or
    // incomplete option ends in the common error branch. In "inst I1 part R interface a interface
    // b" the second "interface" is the word reported.
    for (size_t i = 4; i < toks.size(); ++i) {
        std::string const& opt = toks[i].quoted ? std::string() : toks[i].text;
        if (opt == "interface" && in.kind == Orvo_text_inst_kind::BY_REF && i + 1 < toks.size() &&
            in.interface_name.empty()) {
            // Takes the argument and moves i onto it, so that the loop's own step goes on to the
            // next option and the argument is not read as one.
            in.interface_name = toks[++i].text;
        } else if (opt == "check_context" && in.kind != Orvo_text_inst_kind::PRIMITIVE &&
                   !in.check_context) {
            in.check_context = true;
        } else if (opt == "internal" && i + 1 < toks.size() && in.internal_name.empty()) {
            in.internal_name = toks[++i].text;
            if (!plain_name(in.internal_name, false)) {
                error("invalid internal name " + quote(in.internal_name) + " of instance " +
                      quote(in.name));
                return false;
            }
        } else {
            error("unexpected " + quote(toks[i].text) + " in instance " + quote(in.name));
            return false;
        }
    }
    return true;
}

// "net NAME [INST.PIN | PIN]..." of a schematic model.
void Line_reader::net_line(Orvo_text_model& m, std::vector<Token> const& toks) {
    if (m.kind != Orvo_text_model_kind::SCHEMATIC) {
        error("nets belong in a schematic model; " + quote(m.name) + " is a " +
              orvo_text_model_kind_name(m.kind) + " model");
        return;
    }
    if (!expect_count(toks, 2, SIZE_MAX, "net NAME [INST.PIN | PIN]..."))
        return;
    Orvo_text_net net;
    net.line = line_;
    net.name = toks[1].text;
    if (!plain_name(net.name, false)) {
        error("invalid net name " + quote(net.name));
        return;
    }
    for (size_t i = 2; i < toks.size(); ++i) {
        std::string const& c = toks[i].text;
        // Splits at the first dot: "I1.A" gives instance I1 and pin A. "I1.A.B" leaves the pin
        // "A.B", which the check below refuses because pin names hold no dot.
        size_t dot = c.find('.');
        Orvo_text_conn conn;
        if (dot == std::string::npos) {
            conn.pin = c;
        } else {
            conn.inst = c.substr(0, dot);
            conn.pin = c.substr(dot + 1);
        }
        // An empty instance name later means a pin of the model itself. So ".A", which has a dot
        // but no instance, must be refused here, or it would pass for the model's own pin A.
        bool ok = plain_name(conn.pin, false) &&
                  (dot == std::string::npos || plain_name(conn.inst, false));
        if (!ok) {
            error("invalid connection " + quote(c) + " of net " + quote(net.name) +
                  " (INST.PIN or PIN)");
            return;
        }
        net.conns.push_back(std::move(conn));
    }
    // A net is kept whole or not at all: one invalid connection returns before this point. A net
    // without any connection is accepted.
    m.nets.push_back(std::move(net));
}

void Line_reader::part_line(size_t indent, std::vector<Token> const& toks) {
    Orvo_text_part& p = desc_.parts.back();
    std::string const& kw = toks[0].quoted ? std::string() : toks[0].text;
    // Depth decides membership. With "interface" at indent 2, a line at indent 4 belongs to it and
    // a line at indent 2 goes back to the part. The test comes before any keyword is looked at, so
    // a deeper "pin" is reported as unknown in the interface and not added to the part.
    if (in_interface_ && indent > interface_indent_) {
        interface_line(toks);
        return;
    }
    // The first line that is not deeper closes the interface for good. Deeper lines after that are
    // part lines again until another interface is opened.
    in_interface_ = false;
    if (kw == "pin") {
        if (!expect_count(toks, 2, SIZE_MAX, "pin NAME..."))
            return;
        std::vector<std::string> ns;
        names(toks, 1, false, "pin", ns);
        for (auto& n : ns) p.pins.push_back({line_, n});
        return;
    }
    if (kw == "symbol") {
        if (!expect_count(toks, 2, 2, "symbol NAME"))
            return;
        if (!p.symbol.empty()) {
            error("part " + quote(p.name) + " has a symbol already");
            return;
        }
        // Only the name is kept, since the symbol may be declared later in the text; check_part
        // looks it up.
        p.symbol = toks[1].text;
        return;
    }
    if (kw == "interface") {
        if (!expect_count(toks, 2, 2, "interface NAME"))
            return;
        if (!plain_name(toks[1].text, true)) {
            error("invalid interface name " + quote(toks[1].text));
            return;
        }
        Orvo_text_interface itf;
        itf.line = line_;
        itf.name = toks[1].text;
        p.interfaces.push_back(std::move(itf));
        // Set after the interface has been appended, because interface_line takes the last
        // interface of the last part without testing that there is one.
        in_interface_ = true;
        interface_indent_ = indent;
        return;
    }
    if (kw == "prop") {
        Orvo_text_prop pr;
        if (toks.size() < 2) {
            error("expected: prop OWNER NAME TYPE [VALUE] [fixed]");
            return;
        }
        pr.owner = toks[1].text;
        if (value_spec(toks, 2, pr))
            p.props.push_back(std::move(pr));
        return;
    }
    if (kw == "entry" || kw == "superseded_by") {
        error(quote(kw) + " belongs to an interface; indent it below an 'interface' line");
        return;
    }
    error("unknown statement " + quote(toks[0].text) + " in part " + quote(p.name));
}

void Line_reader::interface_line(std::vector<Token> const& toks) {
    Orvo_text_interface& itf = desc_.parts.back().interfaces.back();
    std::string const& kw = toks[0].quoted ? std::string() : toks[0].text;
    if (kw == "entry") {
        if (!expect_count(toks, 2, 3, "entry MODEL [KIND]"))
            return;
        Orvo_text_entry e;
        e.line = line_;
        e.model = toks[1].text;
        if (toks.size() == 3) {
            if (!kind_from_word(toks[2].text, e.type)) {
                error("unknown model kind " + quote(toks[2].text) + " of entry " + quote(e.model));
                return;
            }
            // Tells the check pass to keep the kind written here. Without it
            // check_interface_models copies the kind of the named model, which may not have been
            // declared yet at this point.
            e.type_given = true;
        }
        itf.entries.push_back(std::move(e));
        return;
    }
    if (kw == "superseded_by") {
        if (!expect_count(toks, 2, 3, "superseded_by INTERFACE [PART]"))
            return;
        if (!itf.superseded_by.empty()) {
            error("interface " + quote(itf.name) + " has a superseding interface already");
            return;
        }
        itf.superseded_by = toks[1].text;
        itf.superseded_by_line = line_;
        // Left empty when no part is given, which stands for the part that holds the interface.
        // check_superseding_interface fills in that name before the chains are walked.
        if (toks.size() == 3)
            itf.superseded_by_part = toks[2].text;
        return;
    }
    error("unknown statement " + quote(toks[0].text) + " in interface " + quote(itf.name) +
          " (entry or superseded_by)");
}

void Line_reader::viewpoint_line(std::vector<Token> const& toks) {
    Orvo_text_viewpoint& v = desc_.viewpoint;
    std::string const& kw = toks[0].quoted ? std::string() : toks[0].text;
    // The three property statements differ only in the list they fill, so the keyword picks the
    // list and one piece of code reads the line.
    std::vector<Orvo_text_prop>* list = nullptr;
    if (kw == "primitive")
        list = &v.primitive_props;
    if (kw == "primitive_exception")
        list = &v.primitive_exceptions;
    if (kw == "param")
        list = &v.params;
    if (list) {
        Orvo_text_prop p;
        // These lines have no owner word. The fixed "." makes unique_props compare them by name
        // alone and leaves the owner out of its message.
        p.owner = ".";
        if (value_spec(toks, 1, p))
            list->push_back(std::move(p));
        return;
    }
    std::vector<Orvo_text_name_list_entry>* names_list = nullptr;
    if (kw == "conn_sensitive")
        names_list = &v.conn_sensitive;
    if (kw == "sld")
        names_list = &v.sld;
    if (names_list) {
        if (!expect_count(toks, 2, SIZE_MAX, "conn_sensitive NAME... or sld NAME..."))
            return;
        for (size_t i = 1; i < toks.size(); ++i) {
            // An invalid name is reported and skipped, and the remaining names of the line are
            // still added.
            if (!prop_name_ok(toks[i].text)) {
                error("invalid property name " + quote(toks[i].text));
                continue;
            }
            names_list->push_back({line_, toks[i].text});
        }
        return;
    }
    error("unknown statement " + quote(toks[0].text) + " in viewpoint " + quote(v.name));
}

void Line_reader::ba_line(std::vector<Token> const& toks) {
    Orvo_text_ba_mgr& b = desc_.ba_mgrs.back();
    std::string const& kw = toks[0].quoted ? std::string() : toks[0].text;
    if (kw != "annot") {
        error("unknown statement " + quote(toks[0].text) + " in back-annotation manager " +
              quote(b.name));
        return;
    }
    if (toks.size() < 2) {
        error("expected: annot PATH NAME TYPE [VALUE] [fixed]");
        return;
    }
    Orvo_text_prop p;
    p.owner = toks[1].text;
    // Only the leading '/' is required. Whether the path leads to an object of the design is not
    // looked at, here or in check_ba.
    if (p.owner.empty() || p.owner[0] != '/') {
        error("an annotation path starts with '/': " + quote(p.owner));
        return;
    }
    if (value_spec(toks, 2, p))
        b.annots.push_back(std::move(p));
}

// ---------------------------------------------------------------------------------------------
// The check pass

// What the connection and owner checks of one model look up: its instances by name, and the pin
// names of each pin list, made once per list, so that a net of a large schematic checks each of
// its connections in constant time.
class Model_lookup {
  public:
    // Stores pointers to the instances, so the model's instance list must not grow or move while
    // the lookup is in use. If a name occurs twice, emplace keeps the first instance, in line with
    // the rule that the first declaration counts.
    explicit Model_lookup(Orvo_text_model const& m) {
        for (auto const& in : m.insts) insts_.emplace(in.name, &in);
    }

    Orvo_text_inst const* inst(std::string const& name) const {
        auto it = insts_.find(name);
        return it == insts_.end() ? nullptr : it->second;
    }

    // The address of the pin list is the key. inst_pins answers the same address for every
    // instance of one part, so a thousand instances of it share a single set, built at the first
    // question. The lists must stay in place and unchanged while the lookup lives.
    bool has_pin(std::vector<Orvo_text_pin> const& pins, std::string const& name) {
        auto it = pin_sets_.find(&pins);
        if (it == pin_sets_.end()) {
            std::set<std::string> names;
            for (auto const& p : pins) names.insert(p.name);
            it = pin_sets_.emplace(&pins, std::move(names)).first;
        }
        return it->second.count(name) != 0;
    }

  private:
    std::map<std::string, Orvo_text_inst const*> insts_;
    std::map<std::vector<Orvo_text_pin> const*, std::set<std::string>> pin_sets_;
};

// Works on the complete description, where forward references can be resolved. Besides reporting
// it fills in what was left out: the default interface of a part, the kind of an entry, the part
// of a superseding interface and the interface of an instance. Later checks read these filled
// values, so the order in run() matters.
class Checker {
  public:
    Checker(Orvo_design_desc& desc, std::vector<Orvo_text_error>& errors, Line_reader const& reader)
        : desc_(desc), errors_(errors), reader_(reader) {}

    void run();

  private:
    void error(int line, std::string msg) { errors_.push_back({line, std::move(msg)}); }
    void unique_top_names();
    void check_part(Orvo_text_part& part);
    void check_interface_models(Orvo_text_interface& itf, std::string const& where);
    void check_superseding_interface(Orvo_text_part const& owner, Orvo_text_interface& itf);
    void check_part_prop_owners(Orvo_text_part const& part, std::string const& where);
    void check_model(Orvo_text_model& model);
    std::map<std::string, int> claim_child_names(Orvo_text_model const& m,
                                                 std::string const& where);
    void check_part_instance(Orvo_text_inst& in, std::string const& where);
    void check_model_instance(Orvo_text_inst const& in, std::string const& where);
    void check_net_connections(Orvo_text_model const& m, std::string const& where,
                               Model_lookup& lookup);
    void check_model_prop_owners(Orvo_text_model const& m, std::string const& where,
                                 std::map<std::string, int> const& names, Model_lookup& lookup);
    void check_viewpoint();
    void check_ba();
    void check_hierarchy();
    void check_part_supersession();
    void check_superseding_chains();
    void interface_chain_models(std::string part_name, std::string itf_name,
                                std::vector<std::string>& models);
    void unique_props(std::vector<Orvo_text_prop> const& props, std::string const& where);
    std::vector<Orvo_text_pin> const* inst_pins(Orvo_text_inst const& in);
    Orvo_text_model* model(std::string const& name);
    Orvo_text_part* part(std::string const& name);

    Orvo_design_desc& desc_;
    std::vector<Orvo_text_error>& errors_;
    Line_reader const& reader_;
    std::map<std::string, size_t> model_index_;  // first declaration of each name
    // Holds positions in the list, as model_index_ does, so both must be filled after reading is
    // finished. The checker adds interfaces to parts but adds no part or model.
    std::map<std::string, size_t> part_index_;
};

// Answers null for an unknown name. For a name declared twice it answers the first declaration, so
// references have one meaning even in a faulty description.
Orvo_text_model* Checker::model(std::string const& name) {
    auto it = model_index_.find(name);
    return it == model_index_.end() ? nullptr : &desc_.models[it->second];
}

Orvo_text_part* Checker::part(std::string const& name) {
    auto it = part_index_.find(name);
    return it == part_index_.end() ? nullptr : &desc_.parts[it->second];
}

template <class T>
void report_duplicates(std::vector<T> const& items, char const* what,
                       std::vector<Orvo_text_error>& errors, std::string const& where = "") {
    std::map<std::string, int> seen;
    for (auto const& it : items) {
        auto ins = seen.emplace(it.name, it.line);
        if (ins.second)
            continue;
        errors.push_back({it.line, std::string("duplicate ") + what + " " + quote(it.name) + where +
                                       "; first on line " + std::to_string(ins.first->second)});
    }
}

void Checker::run() {
    // The indexes come first because every later check resolves names through them. emplace
    // ignores a name that is already there, which makes the first declaration win.
    for (size_t i = 0; i < desc_.models.size(); ++i) model_index_.emplace(desc_.models[i].name, i);
    for (size_t i = 0; i < desc_.parts.size(); ++i) part_index_.emplace(desc_.parts[i].name, i);
    unique_top_names();
    // Parts go before models: check_part gives a part without interfaces its default one, and
    // check_part_instance takes the first interface without testing for an empty list. The
    // hierarchy walk comes later still, as it needs the interface chosen for each instance and the
    // completed superseding links.
    for (auto& p : desc_.parts) check_part(p);
    for (auto& m : desc_.models) check_model(m);
    check_viewpoint();
    check_ba();
    check_hierarchy();
    check_part_supersession();
    check_superseding_chains();
}

void Checker::unique_top_names() {
    report_duplicates(desc_.models, "model", errors_);
    report_duplicates(desc_.parts, "part", errors_);
    report_duplicates(desc_.symbols, "symbol", errors_);
    report_duplicates(desc_.ba_mgrs, "back-annotation manager", errors_);
}

void Checker::unique_props(std::vector<Orvo_text_prop> const& props, std::string const& where) {
    std::map<std::pair<std::string, std::string>, int> seen;
    for (auto const& p : props) {
        // The key is owner and name together, so two pins may each have a property of the same
        // name. A repeat is an error even if type and value agree.
        auto ins = seen.emplace(std::make_pair(p.owner, p.name), p.line);
        if (ins.second)
            continue;
        std::string on = p.owner == "." ? "" : " on " + quote(p.owner);
        error(p.line, "duplicate property " + quote(p.name) + on + where + "; first on line " +
                          std::to_string(ins.first->second));
    }
}

void Checker::check_part(Orvo_text_part& part) {
    std::string const where = " in part " + quote(part.name);
    report_duplicates(part.pins, "pin", errors_, where);
    report_duplicates(part.interfaces, "interface", errors_, where);
    // Done after the duplicate check and before the instances are looked at. From here on every
    // checked part has at least one interface. The added one carries the part's line and is marked
    // implicit, so it can be told from one written as "default".
    if (part.interfaces.empty()) {
        Orvo_text_interface itf;
        itf.line = part.line;
        itf.name = "default";
        itf.implicit = true;
        part.interfaces.push_back(std::move(itf));
    }
    if (!part.symbol.empty() && !desc_.find_symbol(part.symbol)) {
        error(part.line, "unknown symbol " + quote(part.symbol) + " of part " + quote(part.name));
    }
    for (auto& itf : part.interfaces) {
        check_interface_models(itf, where);
        check_superseding_interface(part, itf);
    }
    check_part_prop_owners(part, where);
    unique_props(part.props, where);
}

// Every entry names a known model; an entry without a type of its own takes its model's kind.
void Checker::check_interface_models(Orvo_text_interface& itf, std::string const& where) {
    for (auto& e : itf.entries) {
        Orvo_text_model const* m = model(e.model);
        if (!m) {
            // A model whose header was faulty is missing from the index but was reported there.
            // Staying silent keeps that one mistake from showing up again at each use.
            if (!reader_.broken_models().count(e.model)) {
                error(e.line, "unknown model " + quote(e.model) + " of interface " +
                                  quote(itf.name) + where);
            }
            continue;
        }
        if (!e.type_given)
            e.type = m->kind;
    }
}

// The interface that supersedes itf (of owner unless another part is named) exists and is not
// itf itself.
void Checker::check_superseding_interface(Orvo_text_part const& owner, Orvo_text_interface& itf) {
    if (itf.superseded_by.empty())
        return;
    // Written back into the description so that later walks can follow part and interface names
    // without handling the empty case.
    if (itf.superseded_by_part.empty())
        itf.superseded_by_part = owner.name;
    Orvo_text_part const* sp = part(itf.superseded_by_part);
    if (!sp) {
        if (!reader_.broken_parts().count(itf.superseded_by_part)) {
            error(itf.superseded_by_line, "unknown part " + quote(itf.superseded_by_part) +
                                              " of the superseding interface of " +
                                              quote(itf.name));
        }
        return;
    }
    bool found = false;
    for (auto const& other : sp->interfaces) found = found || other.name == itf.superseded_by;
    // A part without declared interfaces gets "default" only when it is checked; accept it
    // here already.
    if (!found && sp->interfaces.empty() && itf.superseded_by == "default")
        found = true;
    if (!found) {
        error(itf.superseded_by_line, "unknown superseding interface " + quote(itf.superseded_by) +
                                          " of part " + quote(sp->name));
        return;
    }
    // Only the direct case is caught here. Longer circles inside one part are left to
    // check_superseding_chains, and circles across parts to check_part_supersession.
    if (sp == &owner && itf.superseded_by == itf.name) {
        error(itf.superseded_by_line, "interface " + quote(itf.name) + " cannot supersede itself");
    }
}

// A part's property belongs to the part itself ('.') or to one of its pins.
void Checker::check_part_prop_owners(Orvo_text_part const& part, std::string const& where) {
    for (auto const& p : part.props) {
        if (p.owner == ".")
            continue;
        bool pin = false;
        for (auto const& pn : part.pins) pin = pin || pn.name == p.owner;
        if (!pin) {
            error(p.line, "unknown owner " + quote(p.owner) + " of property " + quote(p.name) +
                              where + " ('.' or a pin of the part)");
        }
    }
}

// Answers the pins an instance offers: those of its part, or those of its model. Null means that
// the target is unknown. Callers then say nothing about the pin, since the target has been
// reported already.
std::vector<Orvo_text_pin> const* Checker::inst_pins(Orvo_text_inst const& in) {
    if (in.kind == Orvo_text_inst_kind::BY_REF) {
        Orvo_text_part const* p = part(in.target);
        return p ? &p->pins : nullptr;
    }
    Orvo_text_model const* m = model(in.target);
    return m ? &m->pins : nullptr;
}

void Checker::check_model(Orvo_text_model& m) {
    std::string const where = " in model " + quote(m.name);
    // Collected before the other checks because it doubles as the set of valid property owners in
    // check_model_prop_owners.
    std::map<std::string, int> const names = claim_child_names(m, where);
    for (auto& in : m.insts) {
        if (in.kind == Orvo_text_inst_kind::BY_REF)
            check_part_instance(in, where);
        else
            check_model_instance(in, where);
    }
    // Made after the loop over the instances, which fills in their interface names but does not
    // move them. From here to the end of the function the model's lists stay as they are, as the
    // stored pointers require.
    Model_lookup lookup(m);
    check_net_connections(m, where, lookup);
    check_model_prop_owners(m, where, names, lookup);
    unique_props(m.props, where);
}

// Pins, instances and nets share one name space: each is a child in the design tree. Answers
// each name with the line of its first claim.
std::map<std::string, int> Checker::claim_child_names(Orvo_text_model const& m,
                                                      std::string const& where) {
    std::map<std::string, int> names;
    auto claim = [&](std::string const& n, int line, char const* what) {
        auto ins = names.emplace(n, line);
        if (ins.second)
            return;
        error(line, std::string("duplicate name ") + quote(n) + " (" + what + ")" + where +
                        "; first on line " + std::to_string(ins.first->second));
    };
    for (auto const& p : m.pins) claim(p.name, p.line, "pin");
    for (auto const& in : m.insts) claim(in.name, in.line, "instance");
    for (auto const& n : m.nets) claim(n.name, n.line, "net");
    return names;
}

// An instance of a part names a known part and one of its interfaces; without one it takes the
// part's first.
void Checker::check_part_instance(Orvo_text_inst& in, std::string const& where) {
    Orvo_text_part* p = part(in.target);
    if (!p) {
        if (!reader_.broken_parts().count(in.target)) {
            error(in.line,
                  "unknown part " + quote(in.target) + " of instance " + quote(in.name) + where);
        }
        return;
    }
    // front() relies on check_part having run for every part, which leaves none without an
    // interface. The choice is stored in the instance, where check_hierarchy reads it as the start
    // of the chain.
    if (in.interface_name.empty()) {
        in.interface_name = p->interfaces.front().name;
        return;
    }
    bool found = false;
    for (auto const& itf : p->interfaces) found = found || itf.name == in.interface_name;
    if (!found) {
        error(in.line, "unknown interface " + quote(in.interface_name) + " of part " +
                           quote(p->name) + " (instance " + quote(in.name) + ")");
    }
}

// An instance of a model names a known model, primitive exactly when the instance is.
void Checker::check_model_instance(Orvo_text_inst const& in, std::string const& where) {
    Orvo_text_model const* target = model(in.target);
    if (!target) {
        if (!reader_.broken_models().count(in.target)) {
            error(in.line,
                  "unknown model " + quote(in.target) + " of instance " + quote(in.name) + where);
        }
        return;
    }
    // The two tests below cover both mismatches: a "prim" instance of an ordinary model, and a
    // "model" instance of a primitive one. At most one of them can apply to an instance.
    bool prim = target->kind == Orvo_text_model_kind::PRIMITIVE;
    if (in.kind == Orvo_text_inst_kind::PRIMITIVE && !prim) {
        error(in.line, "primitive instance " + quote(in.name) + " needs a primitive model; " +
                           quote(target->name) + " is a " +
                           orvo_text_model_kind_name(target->kind) + " model");
    }
    if (in.kind == Orvo_text_inst_kind::MODEL && prim) {
        error(in.line, "instance " + quote(in.name) + " binds primitive model " +
                           quote(target->name) + "; use 'inst NAME prim MODEL'");
    }
}

// Every connection of a net is a pin of the model or a pin of one of its instances.
void Checker::check_net_connections(Orvo_text_model const& m, std::string const& where,
                                    Model_lookup& lookup) {
    for (auto const& net : m.nets) {
        for (auto const& c : net.conns) {
            // An empty instance name marks a pin of the model itself; net_line makes sure that it
            // cannot come from a connection written with a dot.
            if (c.inst.empty()) {
                if (!lookup.has_pin(m.pins, c.pin)) {
                    error(net.line, "net " + quote(net.name) + " connects unknown pin " +
                                        quote(c.pin) + where);
                }
                continue;
            }
            Orvo_text_inst const* in = lookup.inst(c.inst);
            if (!in) {
                error(net.line, "net " + quote(net.name) + " connects unknown instance " +
                                    quote(c.inst) + where);
                continue;
            }
            std::vector<Orvo_text_pin> const* pins = inst_pins(*in);
            // No pin list means that the target of the instance is unknown and has been reported.
            // An error per connection would only repeat it.
            if (pins && !lookup.has_pin(*pins, c.pin)) {
                error(net.line, "net " + quote(net.name) + " connects unknown pin " + quote(c.pin) +
                                    " of instance " + quote(c.inst));
            }
        }
    }
}

// A model's property belongs to the model ('.'), to one of its children, or to a pin of one of
// its instances ("INST.PIN").
void Checker::check_model_prop_owners(Orvo_text_model const& m, std::string const& where,
                                      std::map<std::string, int> const& names,
                                      Model_lookup& lookup) {
    for (auto const& p : m.props) {
        if (p.owner == "." || names.count(p.owner))
            continue;
        // Names of pins, instances and nets hold no dot, so an owner with a dot that is not "."
        // alone can only be meant as INST.PIN. "I1.A" is split into I1 and A, and the pin is
        // sought among those of the target of I1.
        size_t dot = p.owner.find('.');
        if (dot != std::string::npos) {
            std::string inst = p.owner.substr(0, dot);
            std::string pin = p.owner.substr(dot + 1);
            Orvo_text_inst const* in = lookup.inst(inst);
            std::vector<Orvo_text_pin> const* pins = in ? inst_pins(*in) : nullptr;
            if (pins && lookup.has_pin(*pins, pin))
                continue;
            if (in && !pins)
                continue;  // its target was reported already
        }
        error(p.line, "unknown owner " + quote(p.owner) + " of property " + quote(p.name) + where);
    }
}

void Checker::check_viewpoint() {
    if (!desc_.has_viewpoint)
        return;
    Orvo_text_viewpoint const& v = desc_.viewpoint;
    if (!model(v.top) && !reader_.broken_models().count(v.top)) {
        error(v.line, "unknown top model " + quote(v.top) + " of viewpoint " + quote(v.name));
    }
    // The three lists are checked one by one, so a name may appear in more than one of them but
    // not twice in the same list.
    unique_props(v.primitive_props, " in the primitive list");
    unique_props(v.primitive_exceptions, " in the primitive exception list");
    unique_props(v.params, " in the global parameters");
    report_duplicates(v.conn_sensitive, "connectivity-sensitive name", errors_);
    report_duplicates(v.sld, "sld name", errors_);
}

void Checker::check_ba() {
    for (auto const& b : desc_.ba_mgrs) {
        unique_props(b.annots, " in back-annotation manager " + quote(b.name));
    }
    // Reported once, at the first manager, however many there are.
    if (!desc_.ba_mgrs.empty() && !desc_.has_viewpoint) {
        error(desc_.ba_mgrs.front().line, "back-annotation managers need a viewpoint");
    }
}

// Parts whose interfaces are superseded by other parts' interfaces in a circle would hold counts
// on each other and never be released; such a circle is refused.
void Checker::check_part_supersession() {
    std::map<std::string, std::vector<std::pair<std::string, int>>> edges;
    for (auto const& p : desc_.parts) {
        for (auto const& itf : p.interfaces) {
            // A link inside one part adds no edge between parts. Circles of that sort are found by
            // check_superseding_chains, which leaves the ones across parts to this function.
            if (itf.superseded_by.empty() || itf.superseded_by_part == p.name)
                continue;
            if (!part(itf.superseded_by_part))
                continue;
            edges[p.name].push_back({itf.superseded_by_part, itf.superseded_by_line});
        }
    }
    std::map<std::string, int> color;  // 0 new, 1 on the walk, 2 done
    for (auto const& p : desc_.parts) {
        if (color[p.name] != 0)
            continue;
        // Each stack entry is a part and the number of its next unread edge, which lets the walk
        // go on where it stopped after a detour. The stack is the path from the starting part to
        // the current one.
        std::vector<std::pair<std::string, size_t>> stack{{p.name, 0}};
        color[p.name] = 1;
        while (!stack.empty()) {
            std::string node = stack.back().first;
            // This reference points into the stack and is invalid after a push_back. It is
            // therefore advanced when the edge is taken, before the push, and not touched
            // afterwards.
            size_t& next = stack.back().second;
            auto const& out = edges[node];
            if (next == out.size()) {
                color[node] = 2;
                stack.pop_back();
                continue;
            }
            auto const& e = out[next++];
            if (color[e.first] == 0) {
                color[e.first] = 1;
                stack.push_back({e.first, 0});
                continue;
            }
            // A part with color 2 has been walked completely, so reaching it again closes no
            // circle. Color 1 means that it is on the current path: with A to B and B to A, the
            // walk from A finds A again from B and reports the line of B's link.
            if (color[e.first] != 1)
                continue;
            error(e.second, "superseding interfaces lead from part " + quote(node) +
                                " back to part " + quote(e.first) +
                                "; parts may not supersede each other in a circle");
        }
    }
}

// An instance binds through the end of its interface's chain of superseding interfaces; the
// design data layer follows at most Orvo_part_interface::MAX_SUPERSEDING of them, so a longer
// chain, or one that comes back to an interface of it, would bind to nothing.
void Checker::check_superseding_chains() {
    int const most = Orvo_part_interface::MAX_SUPERSEDING;
    std::set<std::pair<std::string, std::string>> in_circle;  // reported once per circle
    for (auto const& p : desc_.parts) {
        for (auto const& start : p.interfaces) {
            if (in_circle.count({p.name, start.name}))
                continue;
            std::set<std::pair<std::string, std::string>> seen{{p.name, start.name}};
            std::string part_name = p.name, itf_name = start.name;
            int steps = 0;
            // one_part stays true while all links so far remain in the starting part. It decides
            // whether a circle is reported here or was already covered by check_part_supersession.
            bool circle = false, one_part = true;
            // Allows one link more than the limit, so that a chain of exactly the limit can be
            // told from a longer one. If the limit were 3, a chain of 3 links would stop with
            // steps at 3 and pass, while a fourth link would bring steps to 4 and be reported.
            while (steps <= most) {
                Orvo_text_part const* q = part(part_name);
                Orvo_text_interface const* itf = nullptr;
                for (size_t k = 0; q && k < q->interfaces.size(); ++k) {
                    if (q->interfaces[k].name == itf_name)
                        itf = &q->interfaces[k];
                }
                if (!itf || itf->superseded_by.empty())
                    break;
                if (itf->superseded_by_part == part_name && itf->superseded_by == itf_name)
                    break;  // an interface naming itself is reported on its own
                one_part = one_part && itf->superseded_by_part == part_name;
                part_name = itf->superseded_by_part;
                itf_name = itf->superseded_by;
                ++steps;
                // A repeated pair means that the walk runs in a circle, but not that the start is
                // part of it. With C leading to A, A to B and B to A, the walk from C stops
                // without an error, and the circle is reported from A.
                if (!seen.emplace(part_name, itf_name).second) {
                    // Back at the start; across parts it is reported with the parts' circle.
                    circle = one_part && part_name == p.name && itf_name == start.name;
                    break;
                }
            }
            if (circle) {
                // As the walk came back to its start, everything in seen lies on the circle.
                // Marking all of it keeps the other members from reporting the same circle again.
                in_circle.insert(seen.begin(), seen.end());
                error(start.line, "superseding interfaces from interface " +
                                      quote(start.name) + " of part " + quote(p.name) +
                                      " run in a circle");
            } else if (steps > most) {
                error(start.line, "interface " + quote(start.name) + " of part " + quote(p.name) +
                                      " is superseded through more than " +
                                      std::to_string(most) + " interfaces");
            }
        }
    }
}

// The models of every interface from the named one along its chain of superseding interfaces:
// the interface in force for an instance is the end of that chain, so each of them may bind it.
void Checker::interface_chain_models(std::string part_name, std::string itf_name,
                                     std::vector<std::string>& models) {
    std::set<std::pair<std::string, std::string>> seen;
    // The set of visited pairs ends the walk in a circle, which is possible here because faulty
    // descriptions are still checked to the end. The two names are passed by value and overwritten
    // as the walk moves along.
    while (seen.emplace(part_name, itf_name).second) {
        Orvo_text_part const* p = part(part_name);
        Orvo_text_interface const* itf = nullptr;
        for (size_t k = 0; p && k < p->interfaces.size(); ++k) {
            if (p->interfaces[k].name == itf_name)
                itf = &p->interfaces[k];
        }
        if (!itf)
            return;
        // A model may be added more than once when several interfaces list it. That only repeats
        // an edge, and check_hierarchy reports an instance once.
        for (auto const& e : itf->entries) models.push_back(e.model);
        if (itf->superseded_by.empty())
            return;
        part_name = itf->superseded_by_part;
        itf_name = itf->superseded_by;
    }
}

// A schematic whose instances lead back to itself would elaborate without end. The walk is
// iterative so that a deep description cannot exhaust the stack.
void Checker::check_hierarchy() {
    std::map<std::string, size_t> const& index = model_index_;
    struct Edge {
        size_t to;
        Orvo_text_inst const* via;
    };
    std::vector<std::vector<Edge>> edges(desc_.models.size());
    for (size_t i = 0; i < desc_.models.size(); ++i) {
        for (auto const& in : desc_.models[i].insts) {
            std::vector<std::string> targets;
            // Primitive instances add no target, as a primitive model has no instances that could
            // lead further.
            if (in.kind == Orvo_text_inst_kind::MODEL)
                targets.push_back(in.target);
            if (in.kind == Orvo_text_inst_kind::BY_REF) {
                interface_chain_models(in.target, in.interface_name, targets);
            }
            for (auto const& t : targets) {
                auto it = index.find(t);
                // Unknown targets were dealt with by the earlier checks. They have no index, so
                // there is nothing to walk to.
                if (it == index.end())
                    continue;
                if (desc_.models[it->second].kind != Orvo_text_model_kind::SCHEMATIC)
                    continue;
                edges[i].push_back({it->second, &in});
            }
        }
    }
    enum Color { WHITE, GREY, BLACK };
    std::vector<Color> color(desc_.models.size(), WHITE);
    // One instance can have several edges, one for each model its interface chain may bind, and
    // more than one may close a loop. This set limits it to a single error.
    std::set<Orvo_text_inst const*> reported;
    for (size_t root = 0; root < desc_.models.size(); ++root) {
        if (color[root] != WHITE)
            continue;
        std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
        color[root] = GREY;
        while (!stack.empty()) {
            size_t node = stack.back().first;
            size_t& next = stack.back().second;
            if (next == edges[node].size()) {
                color[node] = BLACK;
                stack.pop_back();
                continue;
            }
            // next is advanced before the push below, because that push can move the stack's
            // storage and leave the reference invalid. The edge itself lies in another list that
            // does not change during the walk.
            Edge const& e = edges[node][next++];
            if (color[e.to] == WHITE) {
                color[e.to] = GREY;
                stack.push_back({e.to, 0});
                continue;
            }
            // GREY means that the model is on the current path, so this instance leads back to one
            // of the models above it. A BLACK one has been walked to the end and may be used from
            // many places.
            if (color[e.to] != GREY || reported.count(e.via))
                continue;
            reported.insert(e.via);
            std::string loop;
            bool on = false;
            // The stack also holds the models that lead to the loop, so names are added only from
            // the one the instance returns to. With top, a and b on the stack and b instantiating
            // a, the text is "a -> b -> a". A model that instantiates itself gives "a -> a".
            for (auto const& s : stack) {
                on = on || s.first == e.to;
                if (on)
                    loop += desc_.models[s.first].name + " -> ";
            }
            loop += desc_.models[e.to].name;
            error(e.via->line, "instance " + quote(e.via->name) + " of model " +
                                   quote(desc_.models[node].name) +
                                   " makes the hierarchy endless (" + loop + ")");
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool orvo_text_is_string_type(long type_code) {
    // Besides the plain string code, any code with a bit above the low byte counts as text: 0x100
    // does, while 0xff does not unless it is the string code itself.
    return type_code == ORVO_TEXT_STRING || (type_code & ~0xffL) != 0;
}

char const* orvo_text_model_kind_name(Orvo_text_model_kind kind) {
    switch (kind) {
        case Orvo_text_model_kind::VALID:
            return "valid";
        case Orvo_text_model_kind::MODEL:
            return "model";
        case Orvo_text_model_kind::SCHEMATIC:
            return "schematic";
        case Orvo_text_model_kind::PRIMITIVE:
            return "primitive";
    }
    // Reached for a value outside the enumeration, such as one made by a cast, so that callers can
    // build a message without testing for null.
    return "unknown";
}

// Searches from the front and so answers the first declaration of a repeated name, as the
// checker's index does. The pointer is into the models list and holds until that list changes.
// Null means that there is no such model.
Orvo_text_model const* Orvo_design_desc::find_model(std::string const& name) const {
    for (auto const& m : models) {
        if (m.name == name)
            return &m;
    }
    return nullptr;
}

Orvo_text_part const* Orvo_design_desc::find_part(std::string const& name) const {
    for (auto const& p : parts) {
        if (p.name == name)
            return &p;
    }
    return nullptr;
}

// Compares name by name, so its time grows with the number of symbols; check_part calls it once
// for each part that names one.
Orvo_text_symbol const* Orvo_design_desc::find_symbol(std::string const& name) const {
    for (auto const& s : symbols) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

// Runs both passes even if the first found errors, so a single call reports everything. On false
// the description still holds whatever could be read and must not be taken as complete.
bool Orvo_design_text::parse(std::string const& text, Orvo_design_desc& desc,
                             std::vector<Orvo_text_error>& errors) {
    // Both results are emptied first, because the passes append to them and an error left from an
    // earlier call would make a good text fail.
    desc = Orvo_design_desc();
    errors.clear();
    Line_reader reader(desc, errors);
    reader.read(text);
    Checker(desc, errors, reader).run();
    // The check pass goes object by object, so its errors do not come in line order. A stable sort
    // keeps errors on the same line in the order found, with those of the line pass before those
    // of the check pass.
    std::stable_sort(
        errors.begin(), errors.end(),
        [](Orvo_text_error const& a, Orvo_text_error const& b) { return a.line < b.line; });
    return errors.empty();
}

std::string Orvo_design_text::format_error(Orvo_text_error const& error) {
    // Lines count from 1, so zero or less stands for an error without a place in the text, and the
    // prefix is left out.
    if (error.line <= 0)
        return error.message;
    return "line " + std::to_string(error.line) + ": " + error.message;
}
