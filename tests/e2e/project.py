# Facts about the source tree that tests compare the programs and the manuals with.
import pathlib
import re

TOP = pathlib.Path(__file__).resolve().parents[2]


def project_version():
    """The version in the top CMakeLists.txt's project(), the one the programs print."""
    text = (TOP / "CMakeLists.txt").read_text()
    return re.search(r"^project\(vornik VERSION (\S+)", text, re.M).group(1)
