CreateObject("abc
Attribute VB_Name = "x