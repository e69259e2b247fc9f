#!/usr/bin/env python3
"""Checks that a program's man page and its bash and zsh completions offer
the options its --help lists, no more and no fewer.

  check_options.py NAME PROGRAM|- MAN_SOURCE BASH_FILE ZSH_FILE

PROGRAM - stands for a program that takes no options (and has no --help).
Missing files are reported; exit status 77 (skipped) when the man page is
not written yet."""
import os
import re
import subprocess
import sys


def help_options(program):
    if program == '-':
        return set()
    out = subprocess.run([program, '--help'], capture_output=True, text=True, timeout=60).stdout
    options = set()
    for line in out.splitlines():
        # "  -o,--output TEXT   ..." or "  --json   ..."
        m = re.match(r'\s+(-[-\w]*(?:,-[-\w]*)*)', line)
        if m:
            options.update(m.group(1).split(','))
    return options


def help_formats(program):
    """The values --help lists for --format, as "--format TEXT:{wav,flac}"."""
    if program == '-':
        return set()
    out = subprocess.run([program, '--help'], capture_output=True, text=True, timeout=60).stdout
    m = re.search(r'--format \S*\{([^}]*)\}', out)
    return set(m.group(1).split(',')) if m else set()


def man_section_terms(path, section, term):
    """The bold terms `term` (a pattern) that start the lines of a section."""
    terms, inside = set(), False
    for line in open(path, encoding='utf-8'):
        if line.startswith('# '):
            inside = line.strip() == '# ' + section
        elif inside and line.startswith('*'):
            terms.update(re.findall(r'\*(' + term + r')\*', line))
    return terms


def bash_completion(path, name, words):
    text = open(path, encoding='utf-8').read()
    m = re.search(r'complete .*-F (\S+) ' + re.escape(name) + r'\s*$', text, re.M)
    if not m:
        sys.exit('%s: no "complete -F FUNCTION %s" line' % (path, name))
    script = 'source "$1" || exit 2; COMP_WORDS=(%s %s); COMP_CWORD=%d; %s; printf "%%s\\n" "${COMPREPLY[@]}"' % (
        name, words, len(words.split()), m.group(1))
    out = subprocess.run(['bash', '-c', script, 'bash', path], capture_output=True, text=True,
                         timeout=30, cwd='/')
    if out.returncode != 0:
        sys.exit('%s: bash failed: %s' % (path, out.stderr))
    return set(out.stdout.split())


def zsh_formats(path):
    m = re.search(r"'--format\[[^\]]*\]:[^:]*:\(([^)]*)\)'", open(path, encoding='utf-8').read())
    return set(m.group(1).split()) if m else set()


def bash_options(path, name):
    return {w for w in bash_completion(path, name, '-') if w.startswith('-')}


def zsh_options(path):
    text = ''.join(l for l in open(path, encoding='utf-8') if not l.startswith('#'))
    text = re.sub(r'\[[^\]]*\]', '', text)  # the descriptions
    return set(re.findall(r'(?<![\w-])(--?[A-Za-z][-\w]*)', text))


def main():
    name, program = sys.argv[1:3]
    man, bash, zsh = (os.path.abspath(p) for p in sys.argv[3:6])
    if not os.path.exists(man):
        print('%s: no man page yet (%s)' % (name, man))
        return 77
    want = help_options(program)
    failed = False
    for what, path, got in (('man page', man, lambda: man_section_terms(man, 'OPTIONS', r'-[-\w]+')),
                            ('bash completion', bash, lambda: bash_options(bash, name)),
                            ('zsh completion', zsh, lambda: zsh_options(zsh))):
        if not os.path.exists(path):
            print('%s: no %s (%s)' % (name, what, path))
            failed = True
            continue
        have = got()
        if have != want:
            failed = True
            print('%s: the %s %s differs from --help:' % (name, what, path))
            for o in sorted(want - have):
                print('  missing %s' % o)
            for o in sorted(have - want):
                print('  not an option: %s' % o)
    formats = help_formats(program)
    if formats:
        for what, got in (('man page', lambda: man_section_terms(man, 'FORMATS', r'\w+')),
                          ('bash completion', lambda: bash_completion(bash, name, "--format ''")),
                          ('zsh completion', lambda: zsh_formats(zsh))):
            have = got() if os.path.exists(man) else set()
            if have != formats:
                failed = True
                print('%s: the %s gives the formats %s, --help %s' % (name, what, ' '.join(sorted(have)),
                                                                    ' '.join(sorted(formats))))
    if not failed:
        print('%s: %s' % (name, ' '.join(sorted(want)) or 'no options'), 'in --help, the man page and both completions')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
