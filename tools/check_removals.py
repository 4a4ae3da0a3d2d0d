#!/usr/bin/env python3
"""Holds every removal of a file in the product folders to the one removal step.

    tools/check_removals.py [--root DIR] [--exceptions FILE]

What the program may remove is decided in one place: each store declares
the names it makes (foundation::OwnNames, platform/foundation/OwnFiles.h),
and the removal step takes that declaration, so a store cannot remove what
it did not make. This check refuses the ways around it in product code:

  * the system's removals: unlink, unlinkat, rmdir, remove (of a path),
    std::filesystem::remove and remove_all, and the signal-safe wrapper
    process::unlinkFile;
  * renames that replace what stands at the new name: rename, renameat,
    renameat2, std::filesystem::rename, process::renameFile, and the file
    manager's replaceItem (FileManager::moveItem never replaces);
  * copies that overwrite: any of std::filesystem's copy options
    overwrite_existing and update_existing;
  * the system call numbers of these (SYS_unlink, __NR_renameat2, ...),
    and a syscall() whose number is written as a bare literal;
  * a bare removal through the file manager, without a store's declaration:
    the member removeEntry.

A name counts wherever it is used, not only where it is called: its
address taken, a pointer to it kept, a using-declaration of it, a macro
that spells it. The source is read as C++ tokens (comments, string and
character literals, raw strings, line splices and digit separators are
not code), with the namespace aliases and using-directives of the whole
tree followed, so `namespace disk = std::filesystem; disk::remove_all(p)`
and `using namespace std::filesystem; remove_all(p)` are what they are.

The foundation's file step itself (FILE_STEP below) is where these are
made. tests/, bench/, tools/ and third_party/ are not checked. The few sound
exceptions are listed, each with its reason, in one place
(tools/removal-exceptions.txt, `path: function: call — reason` per line).
An exception is keyed by the function whose body holds the call and
excuses one call: a second call in that function needs a second line, and
a call in another function of the file is not excused. An entry that no
longer occurs is reported as a warning so that the list only shrinks.

Each violation prints as `path:line: function: call — rule` and the exit
status is 1.
"""

import argparse
import bisect
import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layering import listed_lines, product_files  # noqa: E402  the layering check's folders

# The foundation's file step: the file manager's system calls, the removal
# step that takes a store's declaration, and the clearing step.
FILE_STEP = {
    'platform/foundation/FileManager.cc': 'every call',
    'platform/foundation/OwnFiles.cc': 'the file manager',
    'platform/foundation/StatePlace.cc': 'the file manager',
}

RULE_SYSTEM = 'removes a file outside the foundation\'s file step: declare the names (foundation::OwnNames) ' \
              'and remove through foundation::removeOwnFile / removeOwnFolder'
RULE_RENAME = 'renames over what may stand at the new name: use FileManager::moveItem, which never replaces'
RULE_COPY = 'copies over what may stand at the new name: copy to a name of its own, then FileManager::moveItem'
RULE_SYSCALL = 'a removal or rename by its system call number, past every other guard'
RULE_BARE = 'removes through the file manager without the owner\'s declaration: use foundation::removeOwnFile / ' \
            'removeOwnFolder with the store\'s OwnNames'

# The system's calls, by what they do; `remove` is also <algorithm>'s, told
# apart by its arguments.
SYSTEM_CALLS = {'unlink', 'unlinkat', 'rmdir', 'unlinkFile'}
RENAME_CALLS = {'rename', 'renameat', 'renameat2', 'renameFile'}
FILESYSTEM_CALLS = {'remove', 'remove_all', 'rename'}
OVERWRITING_COPIES = {'overwrite_existing', 'update_existing'}
SYSCALL_NAMES = {'unlink', 'unlinkat', 'rename', 'renameat', 'renameat2', 'rmdir'}
SYSCALL_NUMBERS = {prefix + name for prefix in ('SYS_', '__NR_') for name in SYSCALL_NAMES}
BARE_MEMBERS = {'removeEntry'}
# The file manager's rename that replaces: a use of it is a replacing rename.
REPLACING_MEMBERS = {'replaceItem'}
WATCHED = SYSTEM_CALLS | RENAME_CALLS | FILESYSTEM_CALLS | BARE_MEMBERS | REPLACING_MEMBERS

# The namespaces that hold the system's own calls, as a qualifier spells them.
GLOBAL = ''
STD = 'std'
FILESYSTEM = 'std::filesystem'
KNOWN_NAMESPACES = {
    'std': STD, 'std::filesystem': FILESYSTEM, 'std::experimental::filesystem': FILESYSTEM,
    'std::__fs::filesystem': FILESYSTEM, 'process': 'process', 'tessera::process': 'process',
}

# Words after which a name is used, not declared.
STATEMENT_WORDS = {'return', 'else', 'do', 'case', 'co_return', 'co_await', 'throw', 'not', 'and', 'or', 'new',
                   'delete', 'sizeof', 'decltype', 'noexcept', 'alignof', 'typeid', 'co_yield', 'define'}
# Words that end a qualifier written before `::` (`return::unlink(p)`).
KEYWORDS = STATEMENT_WORDS | {'if', 'while', 'for', 'switch', 'auto', 'const', 'constexpr', 'static', 'inline',
                              'void', 'bool', 'int', 'long', 'char', 'unsigned', 'signed', 'extern', 'using',
                              'typedef', 'friend', 'virtual', 'goto', 'co_return', 'volatile', 'mutable'}
# Words that open a scope that is no function.
SCOPE_WORDS = {'namespace', 'class', 'struct', 'union', 'enum', 'extern'}

Token = collections.namedtuple('Token', 'kind text line directive')

PUNCTUATORS = sorted(['::', '->*', '->', '.*', '...', '<<=', '>>=', '<=>', '&&', '||', '++', '--', '==', '!=', '<=',
                      '>=', '+=', '-=', '*=', '/=', '%=', '&=', '|=', '^=', '<<', '>>', '##'], key=len, reverse=True)
IDENTIFIER = re.compile(r'[A-Za-z_$][A-Za-z0-9_$]*')
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z_]|[0-9A-Za-z_.])*")
STRING_PREFIX = re.compile(r'(?:u8|u|U|L)?R?(?=["])|(?:u8|u|U|L)(?=[\'])')


def spliced(text):
    """The text with its line splices (backslash, line break) taken out, as
    the compiler reads it, and a function giving an offset's line in the
    file as written."""
    pieces, splices, at = [], [], 0
    for match in re.finditer(r'\\\r?\n', text):
        pieces.append(text[at:match.start()])
        splices.append(sum(len(p) for p in pieces))
        at = match.end()
    pieces.append(text[at:])
    joined = ''.join(pieces)
    breaks = [m.start() for m in re.finditer('\n', joined)]

    def line_at(offset):
        return 1 + bisect.bisect_left(breaks, offset) + bisect.bisect_right(splices, offset)
    return joined, line_at


def tokens(text):
    """The C++ tokens of a source file, each with its line; comments and
    line splices dropped, literals kept whole as one token. A preprocessor
    line's words are tokens too (a macro may spell a call), marked as such,
    but an #include's header name is not."""
    text, line_at = spliced(text)
    out = []
    i, n = 0, len(text)
    at_line_start, directive = True, False

    def add(kind, start, end):
        out.append(Token(kind, text[start:end], line_at(start), directive))

    while i < n:
        c = text[i]
        if c == '\n':
            at_line_start, directive = True, False
            i += 1
            continue
        if c in ' \t\r\f\v':
            i += 1
            continue
        if text.startswith('//', i):
            end = text.find('\n', i)
            i = n if end < 0 else end
            continue
        if text.startswith('/*', i):
            end = text.find('*/', i + 2)
            i = n if end < 0 else end + 2
            continue
        if c == '#' and at_line_start:
            directive = True
            add('hash', i, i + 1)
            i += 1
            rest = re.match(r'[ \t]*include[ \t]*[<"][^>"\n]*[>"]', text[i:])
            if rest:
                i += rest.end()
            at_line_start = False
            continue
        at_line_start = False
        prefix = STRING_PREFIX.match(text, i)
        if prefix and prefix.end() < n and text[prefix.end()] in '"\'':
            start = prefix.end()
            if text[start] == '"' and prefix.group(0).endswith('R'):
                open_paren = text.find('(', start + 1)
                delimiter = text[start + 1:open_paren]
                end = text.find(')' + delimiter + '"', open_paren)
                end = n if end < 0 or open_paren < 0 else end + len(delimiter) + 2
            else:
                quote, end = text[start], start + 1
                while end < n and text[end] != quote and text[end] != '\n':
                    end += 2 if text[end] == '\\' else 1
                end = min(end + 1, n)
            add('literal', i, end)
            i = end
            continue
        match = IDENTIFIER.match(text, i) or NUMBER.match(text, i)
        if match:
            add('identifier' if match.re is IDENTIFIER else 'number', i, match.end())
            i = match.end()
            continue
        width = next((len(p) for p in PUNCTUATORS if text.startswith(p, i)), 1)
        add('punctuator', i, i + width)
        i += width
    return out


def qualified_name_at(toks, i):
    """The qualified name that ends at token i (an identifier): its start,
    the qualifier as written ('' none, '::' the global one, 'a::b'), and
    whether it is reached through an object (`.`, `->`)."""
    start = i
    parts = []
    while start >= 2 and toks[start - 1].text == '::' and toks[start - 2].kind == 'identifier' and \
            toks[start - 2].text not in KEYWORDS:
        parts.insert(0, toks[start - 2].text)
        start -= 2
    # A template argument list before :: (Foo<int>::remove) makes it a class's.
    if start >= 1 and toks[start - 1].text == '::' and start >= 2 and toks[start - 2].text == '>':
        return start - 1, '<class>', False
    global_scope = start >= 1 and toks[start - 1].text == '::'
    if global_scope:
        start -= 1
    member = start >= 1 and toks[start - 1].text in ('.', '->', '.*', '->*')
    qualifier = '::'.join(parts)
    if global_scope and not parts:
        qualifier = '::'
    elif global_scope:
        qualifier = '::' + qualifier
    return start, qualifier, member


def matching(toks, i, opening, closing, step):
    """The index of the bracket that matches toks[i], walking by step."""
    depth = 0
    while 0 <= i < len(toks):
        if toks[i].text == opening:
            depth += 1
        elif toks[i].text == closing:
            depth -= 1
            if depth == 0:
                return i
        i += step
    return -1


def argument_count(toks, open_paren):
    close = matching(toks, open_paren, '(', ')', 1)
    if close < 0 or close == open_paren + 1:
        return 0
    depth, commas = 0, 0
    for tok in toks[open_paren + 1:close]:
        if tok.text in ('(', '[', '{'):
            depth += 1
        elif tok.text in (')', ']', '}'):
            depth -= 1
        elif tok.text == ',' and depth == 0:
            commas += 1
    return commas + 1


class Namespaces:
    """What the tree's qualifiers stand for: the namespace aliases
    (`namespace disk = std::filesystem;`) and the namespaces that take in
    another by a using-directive, followed to the system's namespaces."""

    def __init__(self):
        self.aliases = {'fs': FILESYSTEM, 'filesystem': FILESYSTEM}
        self.pending = []

    def learn(self, toks):
        for i, tok in enumerate(toks):
            if tok.text != 'namespace' or i + 3 >= len(toks) or toks[i + 2].text != '=':
                continue
            if toks[i + 1].kind != 'identifier':
                continue
            j, target = i + 3, []
            while j < len(toks) and toks[j].text != ';':
                target.append(toks[j].text)
                j += 1
            self.pending.append((toks[i + 1].text, ''.join(target).lstrip(':')))
        # Namespaces whose body says `using namespace std::filesystem;`.
        for name, used in namespaces_using(toks):
            self.pending.append((name, used))

    def settle(self):
        for _ in range(len(self.pending) + 1):
            for alias, target in self.pending:
                resolved = self.resolve(target)
                if resolved is not None:
                    self.aliases[alias] = resolved

    def resolve(self, qualifier):
        """The system namespace a qualifier names, GLOBAL for `::`, or None
        for one of the program's own (a class's, a namespace's)."""
        if qualifier == '::':
            return GLOBAL
        qualifier = qualifier.lstrip(':')
        if qualifier in KNOWN_NAMESPACES:
            return KNOWN_NAMESPACES[qualifier]
        if qualifier in self.aliases:
            return self.aliases[qualifier]
        head, _, tail = qualifier.partition('::')
        if head in self.aliases and tail:
            return self.resolve(self.aliases[head] + '::' + tail)
        last = qualifier.rsplit('::', 1)[-1]
        if last in self.aliases and '::' in qualifier:
            return self.aliases[last]
        return None


def namespaces_using(toks):
    """(namespace, namespace it takes in) for each using-directive written
    inside a named namespace's body."""
    found = []
    stack = []
    i = 0
    while i < len(toks):
        tok = toks[i]
        if tok.text == 'namespace' and i + 1 < len(toks):
            j, name = i + 1, []
            while j < len(toks) and toks[j].text not in ('{', ';', '='):
                name.append(toks[j].text)
                j += 1
            if j < len(toks) and toks[j].text == '{':
                stack.append(''.join(name))
                i = j + 1
                continue
        if tok.text == '{':
            stack.append(None)
        elif tok.text == '}' and stack:
            stack.pop()
        elif tok.text == 'using' and i + 1 < len(toks) and toks[i + 1].text == 'namespace':
            j, used = i + 2, []
            while j < len(toks) and toks[j].text != ';':
                used.append(toks[j].text)
                j += 1
            named = [s for s in stack if s]
            if named:
                found.append((named[-1].split('::')[-1], ''.join(used)))
        i += 1
    return found


def using_directives(toks, namespaces):
    """The system namespaces a file takes in with `using namespace`."""
    taken = set()
    for i, tok in enumerate(toks):
        if tok.text == 'using' and i + 1 < len(toks) and toks[i + 1].text == 'namespace':
            j, used = i + 2, []
            while j < len(toks) and toks[j].text != ';':
                used.append(toks[j].text)
                j += 1
            resolved = namespaces.resolve(''.join(used)) if used else None
            if resolved:
                taken.add(resolved)
    return taken


def enclosing_functions(toks):
    """For each token, the qualified name of the function whose body holds
    it ('' at namespace or class scope). A function's body is a `{` that
    ends a declaration at namespace or class scope holding `name(...)`; a
    lambda or a block inside a body is part of that body."""
    owners = [''] * len(toks)
    # For each open brace: the function it belongs to, a class's scope
    # (('class', name)), or None for a namespace or an initializer's.
    stack = []
    statement_start = 0
    for i, tok in enumerate(toks):
        current = next((s for s in reversed(stack) if isinstance(s, str) and s), '')
        owners[i] = current
        in_function = bool(current)
        if tok.directive:
            if not in_function:
                statement_start = i + 1
            continue
        if tok.text == '{':
            if in_function:
                stack.append(current)
                continue
            classes = [s[1] for s in stack if isinstance(s, tuple)]
            opened = declared_function(toks, statement_start, i)
            if isinstance(opened, str) and classes and '::' not in opened:
                opened = '::'.join(classes) + '::' + opened  # a method defined in its class
            stack.append(opened)
            statement_start = i + 1
        elif tok.text == '}':
            if stack:
                stack.pop()
            if not any(isinstance(s, str) and s for s in stack):
                statement_start = i + 1
        elif not in_function and tok.text == ';':
            statement_start = i + 1
        elif not in_function and tok.text == ':' and i >= 1 and toks[i - 1].text in ('public', 'private',
                                                                                      'protected'):
            statement_start = i + 1
    return owners


def declared_function(toks, start, brace):
    """The function a `{` at namespace or class scope opens the body of, or
    None: a namespace, a class, an enum, an initializer."""
    words = toks[start:brace]
    for k, tok in enumerate(words):
        # A class's body: its methods are named with it.
        if tok.text in ('class', 'struct', 'union') and k + 1 < len(words) and words[k + 1].kind == 'identifier' and \
                not any(w.text in ('(', '=') for w in words):
            return ('class', words[k + 1].text)
    depth = 0
    for k, tok in enumerate(words):
        if tok.text in ('(', '['):
            if tok.text == '(' and depth == 0 and k >= 1 and words[k - 1].kind == 'identifier':
                if any(w.text in SCOPE_WORDS for w in words[:k]) and not any(w.text == 'operator' for w in words):
                    return None
                if any(w.text == '=' for w in words[:k]):
                    return variable_name(words)
                name_end = start + k - 1
                name_start, qualifier, _ = qualified_name_at(toks, name_end)
                name = toks[name_end].text
                if name_start >= 1 and toks[name_start - 1].text == '~':
                    name = '~' + name
                return (qualifier.lstrip(':') + '::' + name) if qualifier and qualifier != '<class>' else name
            depth += 1
        elif tok.text in (')', ']'):
            depth -= 1
        elif tok.text == '=' and depth == 0:
            return variable_name(words)
    return None


def variable_name(words):
    """An initializer at namespace scope (`const auto f = [] { ... };`) is
    keyed by the name it initializes."""
    for k, tok in enumerate(words):
        if tok.text == '=' and k >= 1 and words[k - 1].kind == 'identifier':
            return words[k - 1].text
    return '(initializer)'


def is_declaration(toks, start):
    """Whether the name starting at token start is declared there (a type
    stands before it), not used."""
    if start == 0:
        return False
    before = toks[start - 1]
    if before.kind == 'identifier':
        return before.text not in STATEMENT_WORDS
    if before.text in ('*', '&', '&&') and start >= 2:
        # `int* rename(...)` declares; `x & unlink` or `&::unlink` uses.
        prior = toks[start - 2]
        return prior.kind == 'identifier' and prior.text not in STATEMENT_WORDS and prior.text not in (
            'return',) and (start < 3 or toks[start - 3].text not in ('=', '(', ',', 'return'))
    if before.text == '>' and start >= 2:
        # A template type before it (`std::vector<int> remove(...)`) declares.
        open_angle = matching(toks, start - 1, '>', '<', -1)
        return open_angle >= 1 and toks[open_angle - 1].kind == 'identifier'
    return False


def uses(toks, namespaces, taken):
    """(token index, call as named in the exception list, rule) for each
    use of a removal in the tokens."""
    for i, tok in enumerate(toks):
        if tok.kind != 'identifier':
            continue
        name = tok.text
        if name in SYSCALL_NUMBERS:
            yield i, 'syscall ' + name, RULE_SYSCALL
            continue
        if name in OVERWRITING_COPIES:
            start, qualifier, member = qualified_name_at(toks, i)
            if not member:
                yield i, 'copy_options::' + name, RULE_COPY
            continue
        if name == 'syscall' and i + 2 < len(toks) and toks[i + 1].text == '(' and toks[i + 2].kind == 'number':
            yield i, 'syscall', RULE_SYSCALL
            continue
        if name not in WATCHED:
            continue
        start, qualifier, member = qualified_name_at(toks, i)
        called = i + 1 < len(toks) and toks[i + 1].text == '('
        if name in BARE_MEMBERS:
            if member or (qualifier and not called):  # files.removeEntry(p), &FileManager::removeEntry
                yield i, name, RULE_BARE
            continue
        if name in REPLACING_MEMBERS:
            if member or (qualifier and not called):  # files->replaceItem(a, b), &FileManager::replaceItem
                yield i, name, RULE_RENAME
            continue
        if member:
            continue
        if qualifier == '<class>':
            continue
        if qualifier and qualifier != '::':
            where = namespaces.resolve(qualifier)
            if where is None:
                continue  # a class's or a namespace's of the program's own: Store::remove
        else:
            where = GLOBAL
            if qualifier == '' and is_declaration(toks, start):
                continue  # a declaration: a type stands before the name
            if qualifier == '' and start >= 1 and toks[start - 1].text == '~':
                continue
        if where == GLOBAL and qualifier == '' and FILESYSTEM in taken and name in FILESYSTEM_CALLS:
            where = FILESYSTEM  # after `using namespace std::filesystem` (or an alias of it)
        if name == 'remove' and where in (GLOBAL, STD) and called and argument_count(toks, i + 1) != 1:
            continue  # std::remove of <algorithm>, or a method's declaration
        if where == FILESYSTEM and name in FILESYSTEM_CALLS:
            rule = RULE_RENAME if name == 'rename' else RULE_SYSTEM
            yield i, 'std::filesystem::' + name, rule
        elif where == 'process' and name in ('unlinkFile', 'renameFile'):
            yield i, name, RULE_SYSTEM if name == 'unlinkFile' else RULE_RENAME
        elif where in (GLOBAL, STD):
            if name == 'remove_all':
                yield i, 'std::filesystem::remove_all', RULE_SYSTEM
            elif name == 'remove':
                yield i, 'remove', RULE_SYSTEM
            elif name in SYSTEM_CALLS:
                yield i, name, RULE_SYSTEM
            elif name in RENAME_CALLS:
                yield i, name, RULE_RENAME


def read_tokens(full):
    with open(full, encoding='utf-8', errors='replace') as source:
        return tokens(source.read())


def violations(root):
    """(path, line, function, call, rule) for each removal outside the file step."""
    files = [(path, full) for path, full in product_files(root) if FILE_STEP.get(path) != 'every call']
    parsed = {path: read_tokens(full) for path, full in files}
    namespaces = Namespaces()
    for toks in parsed.values():
        namespaces.learn(toks)
    namespaces.settle()
    found = []
    for path, _ in files:
        toks = parsed[path]
        taken = using_directives(toks, namespaces)
        owners = enclosing_functions(toks)
        for i, call, rule in uses(toks, namespaces, taken):
            if FILE_STEP.get(path) == 'the file manager' and rule == RULE_BARE:
                continue
            found.append((path, toks[i].line, owners[i] or '(file scope)', call, rule))
    return found


def read_exceptions(path):
    """{(path, function, call): [line number of each entry]}; a line without
    a function, a call or a reason is an error."""
    listed, errors = collections.defaultdict(list), []
    for number, text in listed_lines(path):
        entry, _, reason = text.partition('—')
        parts = [part.strip() for part in entry.split(': ')]
        if not reason.strip() or len(parts) != 3 or not all(parts):
            errors.append(f'{path}:{number}: an exception names a file, the function, a call and its reason: '
                          f'`path: function: call — reason`')
            continue
        listed[tuple(parts)].append(number)
    return listed, errors


def report(found, listed, listed_path):
    """Prints each use that the list does not excuse (each line excuses one
    use of its call in its function), warns of lines that excuse nothing,
    and gives the exit status."""
    failed = 0
    used = collections.Counter()
    for path, line, function, call, rule in found:
        key = (path, function, call)
        if used[key] < len(listed.get(key, [])):
            used[key] += 1
            continue
        more = f' (the list excuses {len(listed[key])})' if key in listed else ''
        print(f'{path}:{line}: {function}: {call} — {rule}{more}')
        failed += 1
    for key, numbers in sorted(listed.items(), key=lambda item: item[1][0]):
        for number in numbers[used[key]:]:
            print(f'{listed_path}:{number}: warning: {": ".join(key)} no longer occurs; drop it from the list',
                  file=sys.stderr)
    if failed:
        print(f'{failed} removal(s) outside the one removal step; see docs/ARCHITECTURE.md', file=sys.stderr)
    return 1 if failed else 0


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--root', default=os.path.dirname(here), help='the tree to check')
    parser.add_argument('--exceptions', default=None,
                        help='the sound exceptions (default: ROOT/tools/removal-exceptions.txt)')
    args = parser.parse_args(argv)
    listed_path = args.exceptions if args.exceptions is not None else os.path.join(
        args.root, 'tools', 'removal-exceptions.txt')
    listed, errors = read_exceptions(listed_path)
    for error in errors:
        print(error, file=sys.stderr)
    failed = report(violations(args.root), listed, listed_path)
    return 1 if failed or errors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
