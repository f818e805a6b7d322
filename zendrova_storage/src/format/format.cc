/*
 * Reads the format records of a list of disks, and turns format errors into debug text in a
 * compact and an indented form. The compact form is built by debug from the error's kind and
 * fields. For the indented form, pretty_debug_text parses that compact text with Reader into a
 * tree of Node and prints it again with render_pretty. Text that does not fit the grammar comes
 * back as it was, so a new error kind should keep to the same punctuation.
 */
#include "zendrova_storage/format.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

namespace zendrova_storage::format {

// A failed read is stored as that disk's answer and the loop goes on, so answers[i] belongs to
// disks[i]. The list is taken by value to live in the coroutine frame, but the backends it points
// to must outlive the task.
zendrova_io::Task<std::vector<FormatAnswer>> read_all(
    std::vector<zendrova_io::StorageBackend*> disks) {
    std::vector<FormatAnswer> answers;
    answers.reserve(disks.size());
    // One disk at a time: the survey is a start-up step, and a strict order keeps a slow
    // disk from overlapping the next one's read.
    for (zendrova_io::StorageBackend* disk : disks) {
        zendrova_io::Task<FormatAnswer> read = disk->read_format();
        FormatAnswer answer = co_await std::move(read);
        answers.push_back(std::move(answer));
    }
    co_return answers;
}

}  // namespace zendrova_storage::format

namespace zendrova_storage {
namespace {

// A duration as its debug text: whole seconds as "300s", other values in the largest
// unit that keeps a whole part ("1.5s", "250ms"), zero as "0ns".
std::string duration_debug(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms == 0) return "0ns";
    if (ms < 1000) return fmt::format("{}ms", ms);
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    // Padding to three digits keeps the place value: 1050 ms leaves 50, becomes "050", and prints
    // as "1.05s". The trimming loop stops in time because a zero remainder has already returned
    // above.
    std::string frac = fmt::format("{:03}", ms % 1000);
    while (frac.back() == '0') frac.pop_back();
    return fmt::format("{}.{}s", ms / 1000, frac);
}

// One node of a compact debug text.
struct Node {
    enum class Kind { Atom, Tuple, Struct } kind = Kind::Atom;
    std::string text;  // the atom itself, or the name of a tuple or struct
    std::vector<std::pair<std::string, std::unique_ptr<Node>>>
        items;  // field names empty in tuples
};

// Recursive-descent parser over one compact text. pos_ moves forward as pieces match, and a
// failure at any depth returns nullptr through all callers, so no partial tree gets out.
class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}

    // Parses an atom, a quoted string, `Name(value, ...)` or `Name { field: value, ... }`. For
    // "Timeout(300s)" it reads the atom "Timeout", sees the parenthesis, and calls itself for
    // "300s".
    std::unique_ptr<Node> value() {
        auto node = std::make_unique<Node>();
        if (peek() == '"') {
            node->text = quoted();
            if (failed_) return nullptr;
            return node;
        }
        node->text = atom();
        // An empty atom means a separator stands where a value should be. "Name()" fails here on
        // the inner call, so empty tuples are not accepted.
        if (node->text.empty()) return fail();
        if (peek() == '(') {
            ++pos_;
            node->kind = Node::Kind::Tuple;
            while (true) {
                auto v = value();
                if (!v) return nullptr;
                node->items.emplace_back(std::string(), std::move(v));
                if (take(")")) break;
                if (!take(", ")) return fail();
            }
        } else if (take(" { ")) {
            node->kind = Node::Kind::Struct;
            while (true) {
                std::string field = atom();
                if (field.empty() || !take(": ")) return fail();
                auto v = value();
                if (!v) return nullptr;
                node->items.emplace_back(std::move(field), std::move(v));
                if (take(" }")) break;
                if (!take(", ")) return fail();
            }
        }
        return node;
    }

    bool at_end() const { return pos_ == s_.size(); }

private:
    // The '\0' at the end matches none of the characters tested for, so callers need no bounds
    // check.
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }

    bool take(std::string_view t) {
        // Consumes the text only on a full match. substr shortens at the end of the input, so a
        // remainder that is too short simply compares unequal.
        if (s_.substr(pos_, t.size()) != t) return false;
        pos_ += t.size();
        return true;
    }

    // A run of characters that ends at a separator: names, numbers, UUIDs, "300s".
    std::string atom() {
        const size_t start = pos_;
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == '(' || c == ')' || c == '{' || c == '}' || c == ',' || c == ' ' || c == '"' ||
                c == ':') {
                break;
            }
            ++pos_;
        }
        return std::string(s_.substr(start, pos_ - start));
    }

    // A quoted string with its quotes and escapes kept as they are.
    std::string quoted() {
        const size_t start = pos_++;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '\\') {
                // The character after a backslash is skipped, so an escaped quote does not close
                // the string. A backslash at the very end leaves the string unclosed and fails the
                // parse.
                if (pos_ == s_.size()) break;
                ++pos_;
            } else if (c == '"') {
                return std::string(s_.substr(start, pos_ - start));
            }
        }
        failed_ = true;
        return {};
    }

    std::unique_ptr<Node> fail() {
        failed_ = true;
        return nullptr;
    }

    std::string_view s_;
    size_t pos_ = 0;
    bool failed_ = false;
};

// `indent` is the column of the closing bracket, and items sit four columns deeper.
// "Timeout(300s)" becomes "Timeout(", then "300s," indented by four, then ")"; the last item keeps
// its comma too.
void render_pretty(const Node& node, size_t indent, std::string& out) {
    out += node.text;
    if (node.kind == Node::Kind::Atom) return;
    const bool tuple = node.kind == Node::Kind::Tuple;
    out += tuple ? "(\n" : " {\n";
    for (const auto& [field, child] : node.items) {
        out.append(indent + 4, ' ');
        if (!tuple) out += field + ": ";
        render_pretty(*child, indent + 4, out);
        out += ",\n";
    }
    out.append(indent, ' ');
    out += tuple ? ")" : "}";
}

}  // namespace

std::string pretty_debug_text(std::string_view compact) {
    Reader reader(compact);
    auto node = reader.value();
    // Text left over after one complete value also counts as a mismatch, because printing the tree
    // alone would drop it.
    if (!node || !reader.at_end()) return std::string(compact);
    std::string out;
    render_pretty(*node, 0, out);
    return out;
}

std::string debug(const FormatError& e) {
    switch (e.kind()) {
        case FormatErrorKind::Timeout:
            return "Timeout(" + duration_debug(e.as<FormatError::Timeout>()->waited) + ")";
        case FormatErrorKind::QuorumDisagreement:
            return "QuorumDisagreement";
        case FormatErrorKind::LocalDiskMissingFormat:
            return "LocalDiskMissingFormat";
        case FormatErrorKind::LocalDiskWrongDeploymentId: {
            const auto* w = e.as<FormatError::LocalDiskWrongDeploymentId>();
            return "LocalDiskWrongDeploymentId { local: " + w->local.to_string() +
                   ", cluster: " + w->cluster.to_string() + " }";
        }
        case FormatErrorKind::SeedUnreachable:
            return "SeedUnreachable(" +
                   zendrova_io::debug_quote(e.as<FormatError::SeedUnreachable>()->detail) + ")";
        case FormatErrorKind::Io:
            return "Io(" + e.as<FormatError::Io>()->error.debug() + ")";
        case FormatErrorKind::LocalDiskLayoutMismatch: {
            const auto* m = e.as<FormatError::LocalDiskLayoutMismatch>();
            // Doubled braces are fmt's escape for a literal brace. The spaces inside them matter,
            // since Reader matches " { " and " }" exactly.
            return fmt::format(
                "LocalDiskLayoutMismatch {{ expected_position: {}, found_position: {}, "
                "expected_set_drive_count: {}, found_set_drive_count: {} }}",
                m->expected_position, m->found_position, m->expected_set_drive_count,
                m->found_set_drive_count);
        }
    }
    // Reached only for a kind that the switch does not list.
    return {};
}

std::string debug_pretty(const FormatError& e) { return pretty_debug_text(debug(e)); }

}  // namespace zendrova_storage
