"""orvane.jit"""
