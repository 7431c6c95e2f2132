# The manuals against the sources: every command of the interpreter's table and every settings key
# the reader knows has its entry in vornik(1), no entry names one that is gone, and both pages and
# the package's changelog carry the project's version.
import re
import shlex

import pytest

from project import TOP, project_version


def table_words(path, table, pattern):
    """The quoted words of one C++ table, read from the source, so new entries are seen too."""
    text = (TOP / path).read_text()
    body = re.search(table + r"\[\] = \{(.*?)\n\};", text, re.S)
    assert body, f"no table {table} in {path}"
    return set(re.findall(pattern, body.group(1)))


def commands():
    return table_words("src/commands.cpp", "commands", r'\{"([^"]+)", \w')


def settings_keys():
    return table_words("src/settings.cpp", "kKeys", r'\{"([^"]+)", Key::')


def section_tags(page, section):
    """The tag lines (after .TP and .TQ) of one section, each as the first word of its text."""
    lines = (TOP / "doc" / page).read_text().splitlines()
    start = lines.index(f".SH {section}")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    tags = []
    for before, line in zip(lines[start:end], lines[start + 1:end]):
        if before in (".TP", ".TQ") and re.match(r"\.(B|BI|BR|IB|I)\s", line):
            first = shlex.split(line.split(None, 1)[1].replace("\\-", "-"))[0]
            tags.append(first.split()[0])
    return tags


def test_the_tables_are_read():
    # A parser that finds nothing would let every check below pass.
    assert {"ls", "talk", "reap", "exit"} <= commands()
    assert {"YA", "PW", "HOST", "PORT", "STAMP"} <= settings_keys()


def test_every_command_has_an_entry_and_every_entry_a_command():
    documented = set(section_tags("vornik.1", "COMMANDS"))
    assert commands() - documented == set(), "commands the manual does not list"
    assert documented - commands() == set(), "manual entries that are no command"


def test_every_settings_key_has_an_entry_and_every_entry_a_key():
    documented = {tag.split("=")[0] for tag in section_tags("vornik.1", "SETTINGS FILE") if "=" in tag}
    assert settings_keys() - documented == set(), "settings keys the manual does not list"
    assert documented - settings_keys() == set(), "manual entries that are no settings key"


@pytest.mark.parametrize("page", ["vornik.1", "ymsgd.8"])
def test_the_manual_carries_the_projects_version(page):
    th = next(l for l in (TOP / "doc" / page).read_text().splitlines() if l.startswith(".TH "))
    assert shlex.split(th)[4] == f"vornik {project_version()}"


def test_the_changelogs_newest_entry_is_the_projects_version():
    first = (TOP / "packaging" / "changelog").read_text().splitlines()[0]
    assert re.match(r"vornik \((\S+)\) ", first).group(1) == project_version()
