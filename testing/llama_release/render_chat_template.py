#!/usr/bin/env python3
"""Renders a chat template the way llama-server's Jinja engine does, for the
fake llama-server and the template tests. Reads one JSON object on standard
input: {"template": path, "bos_token", "eos_token", "cases": [{"messages",
"tools"?}, ...]} and writes one JSON list with {"text": ...} or
{"error": ...} per case. The date functions answer a fixed day, so the
output is stable."""
import json
import sys

import jinja2
from jinja2.sandbox import ImmutableSandboxedEnvironment


def raise_exception(message):
    raise jinja2.exceptions.TemplateError(message)


def strftime_now(fmt):
    return {"%d": "15", "%m": "03", "%Y": "2025"}[fmt]


def main():
    request = json.load(sys.stdin)
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
    env.globals["raise_exception"] = raise_exception
    env.globals["strftime_now"] = strftime_now
    with open(request["template"], encoding="utf-8") as f:
        template = env.from_string(f.read())
    out = []
    for case in request["cases"]:
        args = {"messages": case["messages"], "bos_token": request.get("bos_token", "<s>"),
                "eos_token": request.get("eos_token", "</s>"), "add_generation_prompt": True}
        if "tools" in case:
            args["tools"] = case["tools"]
        try:
            out.append({"text": template.render(**args)})
        except Exception as e:  # the engine reports every template failure
            out.append({"error": str(e)})
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
