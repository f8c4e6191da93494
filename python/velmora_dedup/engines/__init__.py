"""Engines arrange the stages of :mod:`velmora_dedup.pipeline` over a corpus."""
