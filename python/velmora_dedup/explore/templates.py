"""The pages' Jinja2 templates. Every value is escaped on output (autoescape); the only
markup passed through is what the report's own code made (figures, the word diff), which
escapes the texts it holds."""

from __future__ import annotations

__all__ = ["TEMPLATES"]

_BASE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<title>{{ title }} · velmora-dedup explore</title>
<link rel="icon" href="data:,">
<style>
body{font:15px/1.45 system-ui,sans-serif;margin:0;color:#222}
nav{background:#25364d;padding:.5em 1em}nav a{color:#fff;margin-right:1.2em;text-decoration:none}
main{padding:1em 1.5em;max-width:78em}
table{border-collapse:collapse;margin:.5em 0}td,th{padding:.2em .6em;border-bottom:1px solid #ddd;
text-align:left;vertical-align:top}.n{text-align:right;font-variant-numeric:tabular-nums}
.path{overflow-wrap:anywhere}.note{background:#fff4d6;padding:.4em .8em;border-left:4px solid #d9a400}
.text{white-space:pre-wrap;font-family:ui-monospace,monospace;font-size:13px;background:#f7f7f7;
padding:.6em;max-height:40em;overflow:auto}.side{display:grid;grid-template-columns:1fr 1fr;gap:1em}
del{background:#f6c6c6;text-decoration:none}ins{background:#c6ecc6;text-decoration:none}
.kept{color:#2c6e49}.removed{color:#a33}form.inline{display:inline}
</style></head><body>
<nav><a href="/">Overview</a><a href="/clusters">Clusters</a><a href="/sample">Sample</a>
<a href="/search">Search</a></nav>
<main>
<h1>{{ title }}</h1>
{% for note in notes %}<p class="note">{{ note }}</p>{% endfor %}
{% block body %}{% endblock %}
</main></body></html>"""

_MACROS = """
{% macro status(row) -%}
<span class="{{ 'kept' if row.keep else 'removed' }}" data-run="{{ 'kept' if row.keep else 'removed' }}">
{{- 'kept' if row.keep else 'removed' }}</span>
{%- endmacro %}
{% macro decision(d) -%}
{%- if d %}<span data-decision="{{ d.decision }}">reviewer: {{ d.decision }}
{%- if d.note %} ({{ d.note }}){% endif %}</span>{% else %}<span data-decision="">not reviewed</span>{% endif -%}
{%- endmacro %}
{% macro decide(id, back, token) -%}
<form class="inline" method="post" action="/decide">
<input type="hidden" name="csrf" value="{{ token }}"><input type="hidden" name="id" value="{{ id }}">
<input type="hidden" name="back" value="{{ back }}">
<button name="decision" value="keep" data-decide="keep">keep</button>
<button name="decision" value="remove" data-decide="remove">remove</button>
<input name="note" placeholder="note" size="16"></form>
{%- endmacro %}
{% macro doc_link(id) %}<a href="/documents/{{ id | urlencode }}" data-doc="{{ id }}">{{ id }}</a>{% endmacro %}
"""

_OVERVIEW = """{% extends "base" %}{% block body %}
<table id="counts">
<tr><td>documents</td><td class="n" data-count="documents">{{ counts.documents }}</td></tr>
<tr><td>removed</td><td class="n" data-count="removed">{{ counts.removed }}</td></tr>
<tr><td>… of which exact copies</td><td class="n" data-count="exact">
{%- if counts.exact_removed is none %}not known{% else %}{{ counts.exact_removed }}{% endif %}</td></tr>
<tr><td>… near-duplicates (not exact copies)</td><td class="n" data-count="near">
{%- if counts.exact_removed is none %}not known{% else %}{{ counts.removed - counts.exact_removed }}{% endif %}</td></tr>
<tr><td>clusters of two or more</td><td class="n" data-count="clusters">{{ counts.clusters }}</td></tr>
<tr><td>threshold</td><td class="n">{{ threshold }}</td></tr>
<tr><td>decisions recorded</td><td class="n" data-count="decisions">{{ decided }}</td></tr>
</table>
{% for figure in figures %}{{ figure | safe }}{% endfor %}
{% endblock %}"""

_CLUSTERS = """{% extends "base" %}{% import "macros" as m %}{% block body %}
<form method="get" action="/clusters" id="filters">
order <select name="order">{% for o in orders %}<option value="{{ o }}"{% if o == q.order %} selected{% endif %}>{{ o }}</option>{% endfor %}</select>
lowest similarity from <input name="low" size="5" value="{{ q.low if q.low is not none else '' }}">
to <input name="high" size="5" value="{{ q.high if q.high is not none else '' }}">
source contains <input name="source" value="{{ q.source or '' }}">
per page <input name="limit" size="4" value="{{ q.limit }}">
<button type="submit" id="apply">show</button></form>
<p><span id="total" data-total="{{ total }}">{{ total }}</span> clusters; showing
{{ q.offset + 1 if rows else 0 }}–{{ q.offset + rows | length }}.
{% if prev is not none %}<a id="prev" href="{{ prev }}">previous</a>{% endif %}
{% if next is not none %}<a id="next" href="{{ next }}">next</a>{% endif %}</p>
<table id="clusters"><tr><th class="n">cluster</th><th class="n">size</th><th>kept</th>
<th>source</th><th class="n">lowest similarity</th><th class="n">highest</th></tr>
{% for g in rows %}<tr data-cluster="{{ g.cluster }}" data-size="{{ g.size }}" data-sim-low="{{ g.sim_low }}">
<td class="n"><a href="/clusters/{{ g.cluster }}">{{ g.cluster }}</a></td><td class="n">{{ g.size }}</td>
<td>{% if g.kept is not none %}{{ m.doc_link(g.kept) }}{% endif %}</td><td class="path">{{ g.source }}</td>
<td class="n">{{ fmt(g.sim_low) }}</td><td class="n">{{ fmt(g.sim_high) }}</td></tr>{% endfor %}
</table>{% endblock %}"""

_CLUSTER = """{% extends "base" %}{% import "macros" as m %}{% block body %}
<p>{{ g.size }} documents; the kept one first, then each by its similarity to it.
{% if more %}Showing the first {{ g.members | length }}.{% endif %}</p>
<table id="members"><tr><th>document</th><th>run</th><th class="n">similarity</th><th>source</th>
<th>review</th><th></th></tr>
{% for d in g.members %}<tr data-member="{{ d.id }}"><td>{{ m.doc_link(d.id) }}</td><td>{{ m.status(d) }}</td>
<td class="n">{{ fmt(d.similarity) }}</td><td class="path">{{ d.source }}</td>
<td>{{ m.decision(decisions.get(d.id)) }} {{ m.decide(d.id, back, token) }}</td>
<td>{% if d.duplicate_of %}<a href="/pair?a={{ d.duplicate_of | urlencode }}&amp;b={{ d.id | urlencode }}">pair</a>{% endif %}</td></tr>{% endfor %}
</table>{% endblock %}"""

_DOCUMENT = """{% extends "base" %}{% import "macros" as m %}{% block body %}
<table id="document">
<tr><td>source</td><td class="path">{{ d.source }}{% if d.line is not none %}, line {{ d.line }}{% endif %}
{%- if d.row is not none %}, row {{ d.row }}{% endif %}</td></tr>
<tr><td>run</td><td>{{ m.status(d) }}{% if d.too_short %} (too short to compare){% endif %}</td></tr>
<tr><td>cluster</td><td><a href="/clusters/{{ d.cluster }}">{{ d.cluster }}</a></td></tr>
{% if d.duplicate_of %}<tr><td>duplicate of</td><td>{{ m.doc_link(d.duplicate_of) }} at {{ fmt(d.similarity) }}
(<a id="kept-pair" href="/pair?a={{ d.duplicate_of | urlencode }}&amp;b={{ d.id | urlencode }}">side by side</a>)</td></tr>{% endif %}
<tr><td>review</td><td>{{ m.decision(decision) }} {{ m.decide(d.id, back, token) }}</td></tr>
</table>
{% if text.text is not none %}<div class="text" id="text">{{ text.text }}</div>
{% else %}<p class="note" id="text-problem">{{ text.problem }}</p>{% endif %}
<h2>Pairs it took part in</h2>
<table id="pairs"><tr><th>other</th><th class="n">similarity</th><th>exact copy</th><th></th></tr>
{% for p in pairs %}<tr><td>{{ m.doc_link(p.other) }}</td><td class="n">{{ fmt(p.similarity) }}</td>
<td>{{ 'yes' if p.exact else ('' if p.exact is none else 'no') }}</td>
<td><a href="/pair?a={{ d.id | urlencode }}&amp;b={{ p.other | urlencode }}">side by side</a></td></tr>{% endfor %}
</table>{% endblock %}"""

_PAIR = """{% extends "base" %}{% import "macros" as m %}{% block body %}
<p>Similarity recorded by the run: <span id="similarity">{{ fmt(similarity) }}</span>;
<span id="changed" data-changed="{{ changed }}">{{ changed }}</span> words differ
(only in the left one <del>marked so</del>, only in the right one <ins>so</ins>).</p>
<div class="side">{% for d, t, h in sides %}<div><h2>{{ m.doc_link(d.id) }} · {{ m.status(d) }}</h2>
<p>{{ m.decision(decisions.get(d.id)) }} {{ m.decide(d.id, back, token) }}</p>
{% if h is not none %}<div class="text" data-side="{{ loop.index }}">{{ h | safe }}</div>
{% else %}<p class="note">{{ t.problem }}</p>{% endif %}</div>{% endfor %}</div>
{% endblock %}"""

_SEARCH = """{% extends "base" %}{% import "macros" as m %}{% block body %}
<form method="get" action="/search"><input name="q" value="{{ q }}" size="40">
<label><input type="radio" name="by" value="id"{% if by == 'id' %} checked{% endif %}> id</label>
<label><input type="radio" name="by" value="phrase"{% if by == 'phrase' %} checked{% endif %}> phrase in the text</label>
<button type="submit">search</button></form>
<p>An id search finds the ids that start with what is given. A phrase search reads the
inputs in order, ignoring case, and stops at {{ limits.matches }} matches,
{{ limits.bytes // 1048576 }} MiB read or {{ limits.seconds }} s.</p>
{% if scan %}<p id="scan">{{ scan }}</p>{% endif %}
<table id="results"><tr><th>document</th><th>run</th><th>review</th><th>source</th><th>cluster</th></tr>
{% for d in rows %}<tr data-result="{{ d.id }}"><td>{{ m.doc_link(d.id) }}</td><td>{{ m.status(d) }}</td>
<td>{{ m.decision(decisions.get(d.id)) }}</td>
<td class="path">{{ d.source }}</td><td><a href="/clusters/{{ d.cluster }}">{{ d.cluster }}</a></td></tr>{% endfor %}
</table>{% endblock %}"""

_SAMPLE = """{% extends "base" %}{% import "macros" as m %}{% block body %}
<p>Removed documents beside the one they duplicate, {{ per_bin }} per similarity bin from the
threshold to 1, picked evenly over each bin's pairs in order of similarity: judge the run bin
by bin.</p>
{% for b in bins %}<h2 data-bin="{{ loop.index0 }}">{{ fmt(b.low) }} – {{ fmt(b.high) }}:
{{ b.count }} removed</h2>
<table class="sample"><tr><th>kept</th><th>removed</th><th class="n">similarity</th><th>review of the removed</th><th></th></tr>
{% for p in b.pairs %}<tr data-sim="{{ p.similarity }}"><td>{{ m.doc_link(p.kept) }}</td><td>{{ m.doc_link(p.id) }}</td>
<td class="n">{{ fmt(p.similarity) }}</td><td>{{ m.decision(decisions.get(p.id)) }}</td>
<td><a href="/pair?a={{ p.kept | urlencode }}&amp;b={{ p.id | urlencode }}">side by side</a></td></tr>{% endfor %}
</table>{% endfor %}{% endblock %}"""

_ERROR = """{% extends "base" %}{% block body %}<p id="error">{{ message }}</p>{% endblock %}"""

TEMPLATES = {
    "base": _BASE,
    "macros": _MACROS,
    "overview": _OVERVIEW,
    "clusters": _CLUSTERS,
    "cluster": _CLUSTER,
    "document": _DOCUMENT,
    "pair": _PAIR,
    "search": _SEARCH,
    "sample": _SAMPLE,
    "error": _ERROR,
}
