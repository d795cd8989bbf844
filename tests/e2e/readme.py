"""The README's sections and their indented code blocks, for the tests that run its examples
as they are pasted."""
import pathlib

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def section(heading):
    """The text under the README's "## heading", up to the next "## "."""
    return README.read_text().split(f"\n## {heading}\n", 1)[1].split("\n## ", 1)[0]


def subsection(text, heading):
    """The text of a section under its "### heading", up to the next "### "."""
    return text.split(f"\n### {heading}\n", 1)[1].split("\n### ", 1)[0]


def code_blocks(text, indent):
    """The blocks of text indented by `indent` spaces, in order: without the indent, blank
    lines inside a block kept, each ending in one newline."""
    blocks, current = [], []
    for line in text.splitlines():
        if line.startswith(" " * indent):
            current.append(line[indent:])
        elif current and not line.strip():
            current.append("")
        elif current:
            blocks.append("\n".join(current).strip() + "\n")
            current = []
    if current:
        blocks.append("\n".join(current).strip() + "\n")
    return blocks
