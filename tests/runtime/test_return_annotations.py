"""Return annotations of native functions ("params -> Type")."""
import inspect
import typing

import pytest

m = pytest.importorskip("_velk_rt_testmod")


def test_return_annotation_in_signature_and_annotations():
    sig = inspect.signature(m.ann_ret)
    assert sig.return_annotation == list[int]
    assert str(sig) == "(x: int, *, y: str | None = None) -> list[int]"
    assert m.ann_ret.__annotations__ == {"x": int, "y": str | None, "return": list[int]}
    assert m.ann_ret(1) == (1, None)


def test_arrow_inside_a_default_is_not_a_return_annotation():
    sig = inspect.signature(m.ann_arrow_default)
    assert sig.parameters["text"].default == "->"
    assert sig.return_annotation is str
    assert m.ann_arrow_default() == "->"


def test_forward_references_stay_strings_and_resolve_later():
    assert m.ann_fwd.__annotations__ == {"item": "Later | None", "return": "Later"}
    hints = typing.get_type_hints(m.ann_fwd)
    assert hints == {"item": m.Later | None, "return": m.Later}
    assert inspect.signature(m.Later.same).return_annotation == "Later"
    assert typing.get_type_hints(m.Later.same) == {"return": m.Later}
    assert m.ann_later.__annotations__ == {"item": m.Later, "return": m.Later}


def test_coroutine_function_annotates_the_awaited_type():
    assert inspect.iscoroutinefunction(m.ann_async)
    assert inspect.signature(m.ann_async).return_annotation == dict[str, int]


def test_property_with_a_typed_getter():
    prop = m.Later.__dict__["size"]
    assert inspect.signature(prop.fget).return_annotation is int
    setter = inspect.signature(prop.fset)
    assert setter.parameters["value"].annotation is int
    assert setter.return_annotation is None
    obj = m.Later()
    assert obj.size == 3
    obj.size = 4


def test_functions_without_arrow_have_no_return_annotation():
    assert inspect.signature(m.bind).return_annotation is inspect.Signature.empty
    assert "return" not in m.bind.__annotations__
