"""The link check (check_links.py) on small pages: what it must find
broken, and what it must leave alone."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_links  # noqa: E402

TARGET = """# Target page

## 2. Where and how `config.txt` is written

## The lab's first card

## Results

### Results

```sh
# not a heading
```
"""


@pytest.mark.parametrize("line, broken", [
    ("[ok](target.md)", []),
    ("[dir](sub/)", []),
    ("[url](https://example.org/missing.md)", []),
    ("[gone](missing.md)", ["missing.md: no such file or directory"]),
    ("[code span](target.md#2-where-and-how-configtxt-is-written)", []),
    ("[apostrophe](target.md#the-labs-first-card)", []),
    ("[repeated](target.md#results-1)", []),
    ("[twice only](target.md#results-2)",
     ["target.md#results-2: no heading with the anchor #results-2 in target.md"]),
    ("[fenced](target.md#not-a-heading)",
     ["target.md#not-a-heading: no heading with the anchor #not-a-heading in target.md"]),
    ("[this page](#a-page)", []),
    ("[this page](#no-such)", ["#no-such: no heading with the anchor #no-such in this page"]),
    ("[`ansible/`](sub/)", []),
    ("`[in a code span](missing.md)`", []),
    ("```\n[in a fence](missing.md)\n```", []),
])
def test_links(tmp_path, line, broken):
    (tmp_path / "target.md").write_text(TARGET)
    (tmp_path / "sub").mkdir()
    page = tmp_path / "page.md"
    page.write_text("# A page\n\n" + line + "\n")
    found = ["%s: %s" % (target, why) for _, target, why in check_links.broken_links(str(page))]
    assert found == broken
