"""orvane.memory"""
