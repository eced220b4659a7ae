"""g()'s cache of interned keys, keyed by the address of a name's text.

Names built at run time fill it past its bound, and it is emptied then: it
owns one reference to each key it holds and releases each when emptied, and
a lookup holds its own key while it runs, so emptying the cache under a
lookup in flight (a key's `__eq__` looking names up) frees nothing in use.
"""

import json
import subprocess
import sys
import textwrap
import uuid

import _velk_rt_testmod as m


def runtime_names(count, tag):
    """`count` names built at run time (not interned by any code object)."""
    return {"".join(("velk_flood_", tag, "_", str(i))): i for i in range(count)}


def empty_the_cache():
    """Looks up distinct names until the cache has been emptied at least once."""
    flood = runtime_names(5000, uuid.uuid4().hex)
    names = list(flood)  # the texts stay alive, one address each
    before = m.key_cache_size()
    assert m.lookup_each(flood, names) == list(range(5000))
    assert m.key_cache_size() < before + len(names)  # it was emptied on the way


def test_emptying_the_cache_releases_every_key_it_held():
    name = sys.intern("".join(("velk_probe_", uuid.uuid4().hex)))
    base = sys.getrefcount(name)
    assert m.lookup_each({name: "found"}, [name]) == ["found"]
    assert sys.getrefcount(name) == base + 1  # the cache holds the interned key
    empty_the_cache()
    assert sys.getrefcount(name) == base


def test_a_lookup_keeps_its_key_while_the_cache_is_emptied_under_it():
    # The globals hold a key equal to the name looked up whose __eq__ empties
    # the cache: the lookup's key must outlive it, held by the lookup itself.
    # A subprocess: a key freed under the lookup may crash it.
    prog = textwrap.dedent(
        """
        import json, sys, uuid
        import _velk_rt_testmod as m
        sys.path.insert(0, sys.argv[1])
        from test_key_cache import empty_the_cache

        seen = []

        class Key(str):
            # Hashed as `like`: looking `like` up compares with this key.

            def __new__(cls, text, like):
                key = super().__new__(cls, text)
                key.like_hash = hash(like)
                return key

            def __hash__(self):
                return self.like_hash

            def __eq__(self, other):
                probe = object()  # held by this frame only, as `other` is
                empty_the_cache()
                seen.append(sys.getrefcount(other) - sys.getrefcount(probe))
                return str.__eq__(self, other)

        results = []
        for match in (True, False):
            name = "".join(("velk_inflight_", uuid.uuid4().hex))
            key = Key(name if match else name + "_other", name)
            try:
                results.append(m.lookup_each({key: "found"}, [name]))
            except NameError as e:
                results.append(str(e))
        print(json.dumps({"results": results, "held_elsewhere": seen}))
        """
    )
    here = str(__import__("pathlib").Path(__file__).parent)
    out = subprocess.run([sys.executable, "-c", prog, here], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-3000:]
    report = json.loads(out.stdout)
    found, missing = report["results"]
    assert found == ["found"]
    assert missing.startswith("name 'velk_inflight_") and missing.endswith("' is not defined")
    # After the cache let go of the key, the lookup in flight still held it,
    # at every comparison (a dict's probing may come back to the same entry
    # and compare again: at least one comparison per lookup).
    held = report["held_elsewhere"]
    assert len(held) >= 2 and set(held) == {1}, held
