"""The one serialised form of what passes between the workstation's
processes: a dataclass as JSON, read back into the same dataclass, and the
JSON Schema of its JSON.

A field's JSON name is its Python name in camelCase (exit_status is
"exitStatus"), or the name its metadata gives (json_name("from")). A field
whose metadata says omit_none is left out of the JSON while it is None.
Types understood: str, int, float, bool, None, Optional, list, tuple of one
type (list[X] in JSON), dict with str keys, Literal of strings and nested
dataclasses; a union of dataclasses is told apart by the first of their
required keys that only one of them has.
"""

import dataclasses
import json
import os
import typing
from typing import Any, Literal, Mapping, TypeVar, Union

T = TypeVar("T")
JSON = Any  # what json.load gives and json.dump takes

NAME = "json"
OMIT_NONE = "omit_none"


class FormError(Exception):
    """A JSON document whose shape is not the dataclass's."""


def json_name(name: str, omit_none: bool = False) -> Mapping[str, Any]:
    """Field metadata: the field's JSON name when camelCase cannot give it."""
    return {NAME: name, OMIT_NONE: omit_none}


def omitted_when_none() -> Mapping[str, Any]:
    return {OMIT_NONE: True}


def _camel(name: str) -> str:
    first, *rest = name.split("_")
    return first + "".join(part[:1].upper() + part[1:] for part in rest)


def _key(field: "dataclasses.Field[Any]") -> str:
    return str(field.metadata.get(NAME, _camel(field.name)))


def _fields(cls: type) -> list[tuple["dataclasses.Field[Any]", Any]]:
    hints = typing.get_type_hints(cls)
    return [(f, hints[f.name]) for f in dataclasses.fields(cls)]


def to_json(value: Any) -> JSON:
    """VALUE (a dataclass, or lists and dicts of them) as JSON data."""
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        out = {}
        for field, _ in _fields(type(value)):
            item = getattr(value, field.name)
            if item is None and field.metadata.get(OMIT_NONE):
                continue
            out[_key(field)] = to_json(item)
        return out
    if isinstance(value, (list, tuple)):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    return value


def dumps(value: Any, indent: int | None = None) -> str:
    return json.dumps(to_json(value), indent=indent)


def write(path: str, value: Any, indent: int | None = None) -> None:
    with open(path, "w", encoding="utf-8") as f:
        f.write(dumps(value, indent))
        if indent is not None:
            f.write("\n")


def _is_dataclass_type(kind: Any) -> bool:
    return isinstance(kind, type) and dataclasses.is_dataclass(kind)


def _required_keys(cls: type) -> set[str]:
    return {_key(f) for f, _ in _fields(cls)
            if f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING}


def _from(kind: Any, data: JSON, where: str) -> Any:
    origin, arguments = typing.get_origin(kind), typing.get_args(kind)
    if kind is Any:
        return data
    if kind is type(None):
        if data is not None:
            raise FormError(f"{where}: {data!r} is not null")
        return None
    if origin is Union:
        options = [a for a in arguments if a is not type(None)]
        if data is None and len(options) < len(arguments):
            return None
        if len(options) == 1:
            return _from(options[0], data, where)
        if isinstance(data, dict) and all(_is_dataclass_type(o) for o in options):
            for option in options:
                others = set().union(*(_required_keys(o) for o in options if o is not option))
                if (_required_keys(option) - others) <= set(data):
                    return _from(option, data, where)
        raise FormError(f"{where}: {data!r} is none of {options}")
    if origin is Literal:
        if data not in arguments:
            raise FormError(f"{where}: {data!r} is none of {arguments}")
        return data
    if origin in (list, tuple):
        if not isinstance(data, list):
            raise FormError(f"{where}: not a list")
        items = [_from(arguments[0], v, f"{where}[{i}]") for i, v in enumerate(data)]
        return items if origin is list else tuple(items)
    if origin is dict:
        if not isinstance(data, dict):
            raise FormError(f"{where}: not an object")
        return {k: _from(arguments[1], v, f"{where}.{k}") for k, v in data.items()}
    if _is_dataclass_type(kind):
        return from_json(kind, data, where)
    if kind is float and isinstance(data, (int, float)) and not isinstance(data, bool):
        return float(data)
    if not isinstance(data, kind) or (kind is int and isinstance(data, bool)):
        raise FormError(f"{where}: {data!r} is not {kind.__name__}")
    return data


def from_json(cls: type[T], data: JSON, where: str = "") -> T:
    """The dataclass CLS from its JSON data; FormError names what does not fit."""
    if not isinstance(data, dict):
        raise FormError(f"{where or cls.__name__}: not an object")
    values = {}
    known = set()
    for field, kind in _fields(cls):
        key = _key(field)
        known.add(key)
        if key in data:
            values[field.name] = _from(kind, data[key], f"{where}.{key}")
        elif field.default is dataclasses.MISSING and field.default_factory is dataclasses.MISSING:
            raise FormError(f"{where or cls.__name__}: no {key}")
    unknown = set(data) - known
    if unknown:
        raise FormError(f"{where or cls.__name__}: unknown {', '.join(sorted(unknown))}")
    return cls(**values)


def read(cls: type[T], path: str) -> T:
    with open(path, encoding="utf-8") as f:
        return from_json(cls, json.load(f), cls.__name__)


def read_value(kind: Any, path: str) -> Any:
    """The JSON file at PATH as KIND, a type such as dict[str, Entry]."""
    with open(path, encoding="utf-8") as f:
        return _from(kind, json.load(f), os.path.basename(path))


def loads(cls: type[T], text: str) -> T:
    return from_json(cls, json.loads(text), cls.__name__)


def _schema(kind: Any, definitions: dict[str, JSON]) -> JSON:
    origin, arguments = typing.get_origin(kind), typing.get_args(kind)
    if kind is Any:
        return {}
    if kind is type(None):
        return {"type": "null"}
    if origin is Union:
        return {"anyOf": [_schema(a, definitions) for a in arguments]}
    if origin is Literal:
        return {"enum": list(arguments)}
    if origin in (list, tuple):
        return {"type": "array", "items": _schema(arguments[0], definitions)}
    if origin is dict:
        return {"type": "object", "additionalProperties": _schema(arguments[1], definitions)}
    if _is_dataclass_type(kind):
        name = kind.__name__
        if name not in definitions:
            definitions[name] = {}  # a placeholder while its fields are made
            definitions[name] = _object_schema(kind, definitions)
        return {"$ref": f"#/$defs/{name}"}
    simple = {str: "string", int: "integer", float: "number", bool: "boolean"}
    return {"type": simple[kind]}


def _object_schema(cls: type, definitions: dict[str, JSON]) -> JSON:
    properties = {}
    required = []
    for field, kind in _fields(cls):
        key = _key(field)
        properties[key] = _schema(kind, definitions)
        omissible = field.metadata.get(OMIT_NONE) or not (
            field.default is dataclasses.MISSING and field.default_factory is dataclasses.MISSING)
        if not omissible:
            required.append(key)
    out: JSON = {"type": "object", "properties": properties, "required": required,
                 "additionalProperties": False}
    # A dataclass without a docstring is given its signature as one.
    if cls.__doc__ and not cls.__doc__.startswith(f"{cls.__name__}("):
        out["description"] = " ".join(cls.__doc__.split())
    return out


def schema(cls: type, identifier: str, title: str) -> JSON:
    """The JSON Schema (draft 2020-12) of CLS's JSON."""
    definitions: dict[str, JSON] = {}
    top = _object_schema(cls, definitions)
    return {"$schema": "https://json-schema.org/draft/2020-12/schema", "$id": identifier,
            "title": title, **top, "$defs": dict(sorted(definitions.items()))}
