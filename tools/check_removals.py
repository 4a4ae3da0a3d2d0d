#!/usr/bin/env python3
"""Holds every removal of a file in the product folders to the one removal step.

    tools/check_removals.py [--root DIR] [--exceptions FILE]

What the program may remove is decided in one place: each store declares
the names it makes (foundation::OwnNames, platform/foundation/OwnFiles.h),
and the removal step takes that declaration, so a store cannot remove what
it did not make. This check refuses the ways around it in product code:

  * the system's removals: unlink, unlinkat, rmdir, remove (of a path),
    std::filesystem::remove and remove_all, and the signal-safe wrappers
    process::unlinkFile;
  * renames that replace what stands at the new name: rename, renameat,
    std::filesystem::rename, process::renameFile (FileManager::moveItem
    never replaces);
  * a bare removal through the file manager, without a store's declaration:
    a call of the member removeEntry or removeOwnFolder.

The foundation's file step itself (FILE_STEP below) is where these are
made. tests/, bench/, tools/ and third_party/ are not checked. The few sound
exceptions are listed, each with its reason, in one place
(tools/removal-exceptions.txt, `path: call — reason` per line); an entry
that no longer occurs is reported as a warning so that the list only
shrinks.

Each violation prints as `path:line: call — rule` and the exit status is 1.
"""

import argparse
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_layering import listed_lines, product_files, report  # noqa: E402  the layering check's folders and report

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
RULE_BARE = 'removes through the file manager without the owner\'s declaration: use foundation::removeOwnFile / ' \
            'removeOwnFolder with the store\'s OwnNames'

# Words that may stand before a call without making it a declaration.
STATEMENT_WORDS = {'return', 'else', 'do', 'case', 'co_return', 'throw', 'not', 'and', 'or'}

SYSTEM_CALLS = {'unlink', 'unlinkat', 'rmdir', 'unlinkFile'}
RENAME_CALLS = {'rename', 'renameat', 'renameFile'}
CALL = re.compile(r'(std::filesystem::|std::experimental::filesystem::|filesystem::|fs::|process::|std::|::|->|\.)?'
                  r'\b(unlink|unlinkat|rmdir|remove|remove_all|rename|renameat|unlinkFile|renameFile|'
                  r'removeEntry|removeOwnFolder)\s*\(')


def code_only(text):
    """The source with comments and string and character literals blanked,
    line breaks kept, so that line numbers still match."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(''.join('\n' if ch == '\n' else ' ' for ch in text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i):
            open_paren = text.find('(', i + 2)
            delimiter = text[i + 2:open_paren]
            end = text.find(')' + delimiter + '"', open_paren)
            j = n if end < 0 else end + len(delimiter) + 2
            out.append(''.join('\n' if ch == '\n' else ' ' for ch in text[i:j]))
            i = j
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            j = min(j + 1, n)
            out.append(c + ' ' * (j - i - 2) + c if j - i >= 2 else ' ' * (j - i))
            i = j
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def argument_count(code, open_paren):
    """How many arguments the call whose '(' is at open_paren has."""
    depth, commas, empty = 0, 0, True
    for ch in code[open_paren:]:
        if ch in '([{':
            depth += 1
        elif ch in ')]}':
            depth -= 1
            if depth == 0:
                break
        elif ch == ',' and depth == 1:
            commas += 1
        elif depth >= 1 and not ch.isspace():
            empty = False
    return 0 if empty else commas + 1


def word_before(code, at):
    j = at
    while j > 0 and code[j - 1] in ' \t':
        j -= 1
    k = j
    while k > 0 and (code[k - 1].isalnum() or code[k - 1] in '_:<>*&'):
        k -= 1
    return code[k:j], code[j - 1] if j > 0 else ''


def calls(code):
    """(line, call as named in the exception list, rule) for each removal in code."""
    for match in CALL.finditer(code):
        qualifier, name = match.group(1) or '', match.group(2)
        start = match.start()
        line = code.count('\n', 0, start) + 1
        before, last = word_before(code, start)
        if qualifier in ('->', '.'):
            if name in ('removeEntry', 'removeOwnFolder'):
                yield line, name, RULE_BARE
            continue
        if name in ('removeEntry', 'removeOwnFolder'):
            continue  # a declaration, a definition, or the foundation's step with a declaration
        # A qualifier that is a class or namespace of our own (Foo::remove) is
        # a method; only the global and standard ones are the system's.
        if qualifier == '::' and start > 0 and (code[start - 1].isalnum() or code[start - 1] in '_>'):
            continue
        if qualifier == '' and (last.isalnum() or last == '_') and before not in STATEMENT_WORDS:
            if before.split('::')[-1] not in STATEMENT_WORDS:
                continue  # a declaration: a type stands before the name
        open_paren = match.end() - 1
        if name == 'remove' and qualifier in ('', '::', 'std::') and argument_count(code, open_paren) != 1:
            continue  # std::remove of <algorithm>, or a method's declaration
        if name in ('remove', 'remove_all') and qualifier in ('std::filesystem::', 'std::experimental::filesystem::',
                                                              'filesystem::', 'fs::'):
            yield line, 'std::filesystem::' + name, RULE_SYSTEM
        elif name == 'remove':
            if qualifier in ('', '::', 'std::'):
                yield line, 'remove', RULE_SYSTEM
        elif name == 'remove_all':
            continue
        elif name in SYSTEM_CALLS:
            yield line, name, RULE_SYSTEM
        elif name in RENAME_CALLS:
            if qualifier in ('std::filesystem::', 'filesystem::', 'fs::'):
                yield line, 'std::filesystem::rename', RULE_RENAME
            else:
                yield line, name, RULE_RENAME


def violations(root):
    found = []
    for path, full in product_files(root):
        step = FILE_STEP.get(path)
        if step == 'every call':
            continue
        with open(full, encoding='utf-8', errors='replace') as source:
            code = code_only(source.read())
        for line, call, rule in calls(code):
            if step == 'the file manager' and rule == RULE_BARE:
                continue
            found.append((path, line, call, rule))
    return found


def read_exceptions(path):
    """{(path, call): (line number, reason)}; a line without a reason is an error."""
    listed, errors = {}, []
    for number, text in listed_lines(path):
        entry, _, reason = text.partition('—')
        source, _, call = entry.partition(':')
        if not reason.strip() or not call.strip():
            errors.append(f'{path}:{number}: an exception names a file, a call and its reason: '
                          f'`path: call — reason`')
            continue
        listed[(source.strip(), call.strip())] = (number, reason.strip())
    return listed, errors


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

    failed = report(violations(args.root), {key: number for key, (number, _) in listed.items()}, listed_path,
                    'removal(s) outside the one removal step')
    return 1 if failed or errors else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
