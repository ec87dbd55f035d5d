/*
 * Walks the text once, one character at a time, with the open quote, the word being built and
 * whether a word has begun as its only state; a finished word moves to out at a blank or at the
 * end of the text.
 */
#include "Bailiff/Core/ArgumentSplit.h"

namespace BailiffArgs
{
bool Split(std::string_view text, std::vector<std::string>& out, std::string* error)
{
    out.clear();
    std::string word;
    // Kept apart from word, because an empty pair of quotes must still give an (empty) argument.
    bool inWord = false;
    char quote = '\0';
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        const char c = text[i];
        if (quote == '\'')
        {
            if (c == '\'')
                quote = '\0';
            else
                word += c;
            continue;
        }
        // Outside quotes a\'b gives a'b, inside double quotes both characters stay; a backslash
        // ending the text is literal.
        if (c == '\\' && i + 1 < text.size() &&
            (text[i + 1] == '"' || text[i + 1] == '\\' || (quote == '\0' && text[i + 1] == '\'')))
        {
            word += text[++i];
            inWord = true;
            continue;
        }
        if (quote == '"')
        {
            if (c == '"')
                quote = '\0';
            else
                word += c;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
        {
            if (inWord)
                out.push_back(std::move(word));
            word.clear();
            inWord = false;
            continue;
        }
        inWord = true;
        if (c == '"' || c == '\'')
            quote = c;
        else
            word += c;
    }
    if (quote != '\0')
    {
        if (error != nullptr)
            *error = std::string("the option has an unclosed ") + (quote == '"' ? "double" : "single") + " quote";
        return false;
    }
    if (inWord)
        out.push_back(std::move(word));
    return true;
}
} // namespace BailiffArgs
