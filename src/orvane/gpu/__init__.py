"""orvane.gpu"""
