/*
 * Turns the text of shader declarations into ShaderDeclaration records, including where each
 * parameter sits in the parameter block. load_declarations reads a file and passes its text to
 * parse_declarations; tokenize cuts it into tokens with line numbers, and Parser walks them once,
 * front to back, with one token of lookahead. Each declaration ends in lay_out, which needs the
 * full parameter list. The first error throws a DeclarationError, so a caller gets the whole list
 * or none.
 */
#include "host/declarations.h"

#include <cctype>
#include <fstream>
#include <sstream>

namespace zel {

const char *param_type_name(ParamType type)
{
    switch (type) {
    case ParamType::Boolean: return "boolean";
    case ParamType::Integer: return "integer";
    case ParamType::Scalar: return "scalar";
    case ParamType::Vector: return "vector";
    case ParamType::Color: return "color";
    case ParamType::String: return "string";
    case ParamType::Light: return "light";
    case ParamType::LightArray: return "array light";
    }
    // Reached only by a value outside the enum; without a default case, compilers that check enum
    // switches can point out a missing type.
    return "?";
}

// The pointer goes into params, so it dies when that vector grows or is destroyed.
const DeclaredParam *ShaderDeclaration::find(const std::string &param) const
{
    for (const auto &p : params)
        if (p.name == param)
            return &p;
    return nullptr;
}

namespace {

// Quoted text is stored without its quotes, so only the kind tells a quoted end from the keyword.
// Lines count from 1.
struct Token {
    enum Kind { Word, Quoted, Punct, End } kind;
    std::string text;
    int line;
};

std::vector<Token> tokenize(const std::string &text, const std::string &file)
{
    std::vector<Token> out;
    int line = 1;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '#') {
            // Stops at the newline, not after it, so that the newline branch counts the line.
            while (i < text.size() && text[i] != '\n')
                ++i;
        } else if (c == '"') {
            const int start_line = line;
            std::size_t j = i + 1;
            // A string must close on its own line, and a backslash has no special meaning.
            while (j < text.size() && text[j] != '"' && text[j] != '\n')
                ++j;
            if (j >= text.size() || text[j] != '"')
                throw DeclarationError(file, start_line, "unterminated string");
            out.push_back({Token::Quoted, text.substr(i + 1, j - i - 1), start_line});
            i = j + 1;
        } else if (c == '(' || c == ')' || c == ',' || c == '{' || c == '}') {
            out.push_back({Token::Punct, std::string(1, c), line});
            ++i;
        } else {
            std::size_t j = i;
            // A word runs to the next space or delimiter, so -0.5 is one token, and a type
            // directly followed by a quote still splits.
            while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) &&
                   std::string("(),{}\"#").find(text[j]) == std::string::npos)
                ++j;
            out.push_back({Token::Word, text.substr(i, j - i), line});
            i = j;
        }
    }
    // End of file is reported at the last line that holds anything.
    out.push_back({Token::End, "", out.empty() ? 1 : out.back().line});
    return out;
}

// Recursive descent over a token list that ends in End. The list does not change after
// construction, so Token references held across calls to next stay valid.
class Parser {
public:
    Parser(std::vector<Token> tokens, std::string file) : t_(std::move(tokens)), file_(std::move(file)) {}

    std::vector<ShaderDeclaration> all()
    {
        std::vector<ShaderDeclaration> decls;
        while (peek().kind != Token::End) {
            expect_word("declare");
            decls.push_back(shader());
        }
        return decls;
    }

private:
    const Token &peek() const { return t_[pos_]; }
    // Stays on End once there, so peek and next cannot run off the list when a file breaks off
    // early.
    const Token &next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }

    [[noreturn]] void fail(const Token &at, const std::string &what) const
    {
        throw DeclarationError(file_, at.line,
                               what + (at.kind == Token::End ? " at end of file" : ", found '" + at.text + "'"));
    }

    void expect_word(const char *word)
    {
        const Token &tok = next();
        if (tok.kind != Token::Word || tok.text != word)
            fail(tok, std::string("expected '") + word + "'");
    }

    bool accept_punct(char c)
    {
        if (peek().kind == Token::Punct && peek().text[0] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    // Takes a token the caller has already consumed, and consumes one more only for the two-word
    // type array light.
    ParamType param_type(const Token &tok)
    {
        static const struct {
            const char *word;
            ParamType type;
        } table[] = {
            {"boolean", ParamType::Boolean}, {"integer", ParamType::Integer}, {"scalar", ParamType::Scalar},
            {"vector", ParamType::Vector},   {"color", ParamType::Color},     {"string", ParamType::String},
            {"light", ParamType::Light},
        };
        if (tok.kind == Token::Word) {
            if (tok.text == "array") {
                const Token &elem = next();
                if (elem.kind != Token::Word || elem.text != "light")
                    fail(elem, "expected 'light' after 'array' (only light arrays are supported)");
                return ParamType::LightArray;
            }
            for (const auto &row : table)
                if (tok.text == row.word)
                    return row.type;
        }
        fail(tok, "expected a parameter type (boolean, integer, scalar, vector, color, string, light, array light)");
    }

    ShaderDeclaration shader()
    {
        ShaderDeclaration d;
        d.line = peek().line;
        expect_word("shader");
        // The name is quoted, so an unquoted word here can only be the optional return type.
        if (peek().kind == Token::Word) {
            const Token &rt = next();
            if (rt.text != "color" && rt.text != "scalar")
                fail(rt, "expected a return type (color or scalar) or the shader name");
            d.return_type = rt.text;
        }
        const Token &name = next();
        if (name.kind != Token::Quoted || name.text.empty())
            fail(name, "expected the quoted shader name");
        d.name = name.text;
        if (!accept_punct('('))
            fail(peek(), "expected '(' after the shader name");
        if (!accept_punct(')')) {
            // Each round reads one parameter and its separator. After a comma a type must follow,
            // so a trailing comma before the closing parenthesis is refused.
            for (;;) {
                DeclaredParam p;
                const Token &type_tok = next();
                p.line = type_tok.line;
                p.type = param_type(type_tok);
                const Token &pname = next();
                if (pname.kind != Token::Quoted || pname.text.empty())
                    fail(pname, "expected the quoted parameter name");
                p.name = pname.text;
                if (d.find(p.name))
                    fail(pname, "parameter declared twice");
                if (peek().kind == Token::Word && peek().text == "default") {
                    ++pos_;
                    std::string value;
                    // Values run on until punctuation or the end of the file and are joined by
                    // single spaces: 0.5 , 0.5 would stop at the comma, while 0.5 0.5 1 is kept
                    // whole. Whether they suit the type is not checked here.
                    while (peek().kind == Token::Word || peek().kind == Token::Quoted) {
                        if (!value.empty())
                            value += ' ';
                        value += next().text;
                    }
                    if (value.empty())
                        fail(peek(), "expected a value after 'default'");
                    p.default_value = value;
                }
                d.params.push_back(std::move(p));
                if (accept_punct(')'))
                    break;
                if (!accept_punct(','))
                    fail(peek(), "expected ',' or ')' after a parameter");
            }
        }
        for (;;) {
            const Token &tok = next();
            if (tok.kind != Token::Word)
                fail(tok, "expected 'version', 'apply' or 'end declare'");
            if (tok.text == "version") {
                const Token &v = next();
                try {
                    // std::stoi throws both for text that does not start with a number and for one
                    // out of range; either becomes a DeclarationError with its line.
                    d.version = std::stoi(v.text);
                } catch (const std::exception &) {
                    fail(v, "expected a version number");
                }
            } else if (tok.text == "apply") {
                // Commas between kinds are optional. The words version and end close the list, so
                // neither can name a kind.
                while (peek().kind == Token::Word && peek().text != "version" && peek().text != "end") {
                    d.apply.push_back(next().text);
                    accept_punct(',');
                }
                if (d.apply.empty())
                    fail(peek(), "expected a shader kind after 'apply'");
            } else if (tok.text == "end") {
                expect_word("declare");
                break;
            } else {
                fail(tok, "expected 'version', 'apply' or 'end declare'");
            }
        }
        lay_out(d);
        return d;
    }

    // Places parameters in declared order, as a C compiler lays out a struct. Integer, string,
    // boolean with 8-byte pointers get offsets 0, 8 and 16; the end at 20 is rounded up to a block
    // size of 24.
    static void lay_out(ShaderDeclaration &d)
    {
        std::size_t at = 0, align = 1;
        auto place = [&](std::size_t size, std::size_t a) {
            // Rounds up to a multiple of a: with a = 4, 5 becomes 8 and 8 stays 8.
            at = (at + a - 1) / a * a;
            const std::size_t here = at;
            at += size;
            align = std::max(align, a);
            return here;
        };
        for (auto &p : d.params) {
            switch (p.type) {
            case ParamType::Boolean:
            case ParamType::Integer:
            case ParamType::Scalar:
            case ParamType::Light:
                p.size = 4;
                p.offset = place(4, 4);
                break;
            case ParamType::Vector:
                p.size = 12;
                p.offset = place(12, 4);
                break;
            case ParamType::Color:
                p.size = 16;
                p.offset = place(16, 4);
                break;
            case ParamType::String:
                // Strings are held as pointers, so the layout depends on the pointer size of this
                // build.
                p.size = sizeof(void *);
                p.offset = place(sizeof(void *), alignof(void *));
                break;
            case ParamType::LightArray:
                p.offset = place(4, 4);
                // These 4 bytes have no offset field of their own. Starting at 4 with 8-byte
                // pointers, the two words sit at 4 and 8 and the pointer at 16, so the size is 16
                // + 8 - 4 = 20, padding included.
                place(4, 4);
                p.pointer_offset = place(sizeof(void *), alignof(void *));
                p.size = p.pointer_offset + sizeof(void *) - p.offset;
                break;
            }
        }
        d.block_align = align;
        // Rounded up so that blocks laid end to end stay aligned. With no parameters the size is 0
        // and the alignment 1.
        d.block_size = (at + align - 1) / align * align;
    }

    std::vector<Token> t_;
    std::string file_;
    std::size_t pos_ = 0;
};

}  // namespace

std::vector<ShaderDeclaration> parse_declarations(const std::string &text, const std::string &file_name)
{
    return Parser(tokenize(text, file_name), file_name).all();
}

std::vector<ShaderDeclaration> load_declarations(const std::string &path)
{
    // Binary mode hands over the bytes as they are; between tokens, a carriage return is skipped
    // as white space.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw DeclarationError(path, 0, "cannot open the declarations file");
    std::ostringstream text;
    text << in.rdbuf();
    return parse_declarations(text.str(), path);
}

// The parser does not refuse a name declared twice, and the first one wins here. The pointer goes
// into decls, which must outlive it unchanged.
const ShaderDeclaration *find_declaration(const std::vector<ShaderDeclaration> &decls, const std::string &name)
{
    for (const auto &d : decls)
        if (d.name == name)
            return &d;
    return nullptr;
}

}  // namespace zel
